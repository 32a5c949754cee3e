# mgcv's families with parameters (Tweedie, beta, scaled t, zero-inflated
# Poisson, ordered categories): the compiled terms against independent
# evaluations of their densities, the derivatives the mode search takes,
# the Tweedie series, the reference routines that keep to five families, and
# mh_gam() / mh_sample() with the predictions of their draws.

# The compiled term and score of each observation: one row at a time, at
# linear predictor e (as the offset, with one zero coefficient).
compiled_terms <- function(family, y, e, theta, scale = 1, w = rep(1, length(y))) {
  th <- morvane:::theta_arg(theta)
  one <- function(i) {
    r <- morvane:::shard_score_cpp(matrix(1, 1, 1), 0, 0, y[i], w[i], e[i], family, scale, th)
    c(value = morvane:::merge_states_cpp(list(r$value), 1L), score = r$score)
  }
  out <- vapply(seq_along(y), one, numeric(2))
  list(value = out[1, ], score = out[2, ])
}

# The same terms from the chain's blocked pass (the vector kernels): the log
# posterior of one zero coefficient, row by row.
blocked_terms <- function(family, y, e, theta, scale = 1) {
  th <- morvane:::theta_arg(theta)
  vapply(seq_along(y), function(i) {
    morvane:::sampling_log_posterior_batch_cpp(matrix(1, 1, 1), matrix(0, 1, 1),
                                               matrix(0, 1, 1), y[i], 1, e[i], family, scale,
                                               th, 1L)
  }, 0)
}

# |a - b| within tol, relative beyond magnitude 1.
expect_close <- function(a, b, tol, info = NULL) {
  expect_lt(max(abs(a - b) / pmax(1, abs(b))), tol, label = info)
}

# Densities written from their definitions, with R's own functions.
log_not_zero_naive <- function(u) log(1 - exp(-exp(u)))
reference_density <- list(
  tweedie = function(y, e, theta, scale) {
    vapply(seq_along(y), function(i) {
      mgcv::ldTweedie(y[i], exp(e[i]), p = theta, phi = scale)[1, 1]
    }, 0)
  },
  beta = function(y, e, theta, scale) {
    # 1 - mu as plogis(-e): 1 - plogis(25) keeps only five digits
    stats::dbeta(y, stats::plogis(e) * theta, stats::plogis(-e) * theta, log = TRUE)
  },
  scat = function(y, e, theta, scale) {
    stats::dt((y - e) / theta[2], theta[1], log = TRUE) - log(theta[2])
  },
  # ?ziP: P(0) = 1 - p, P(y) = p mu^y / ((exp(mu) - 1) y!), with
  # log(-log(1 - p)) = theta_1 + slope log(mu).
  zip = function(y, e, theta, scale) {
    mu <- exp(e)
    p <- 1 - exp(-exp(theta[1] + theta[2] * e))
    ifelse(y == 0, log(1 - p), log(p) + y * log(mu) - log(exp(mu) - 1) - lgamma(y + 1))
  },
  ocat = function(y, e, theta, scale) {
    cuts <- c(-Inf, theta, Inf)
    log(stats::plogis(cuts[y + 1] - e) - stats::plogis(cuts[y] - e))
  }
)

# Per family: theta (as the compiled routines take it), the scale, the
# responses, and a grid of linear predictors on which the naive reference
# keeps its digits. The compiled term differs from the log density by a
# constant in e, so the difference must be flat along e for each y.
term_cases <- list(
  tweedie = list(theta = 1.35, scale = 0.8, y = c(0, 1e-6, 0.3, 2, 40),
                 e = c(-12, -3, 0, 2.5, 6)),
  tweedie_near_poisson = list(family = "tweedie", theta = 1.02, scale = 1.5,
                              y = c(0, 0.5, 3, 12), e = c(-8, 0, 3)),
  tweedie_near_gamma = list(family = "tweedie", theta = 1.97, scale = 0.1,
                            y = c(0, 0.01, 1, 9), e = c(-4, 0, 2)),
  beta = list(theta = 6.5, y = c(1e-9, 0.02, 0.5, 0.97, 1 - 1e-9), e = c(-25, -3, 0, 2, 25)),
  scat = list(theta = c(3.5, 0.6), y = c(-1e6, -2, 0, 0.4, 1e8), e = c(-1e3, -1, 0, 5)),
  zip = list(theta = c(-0.8, 0.7), y = c(0, 1, 2, 7, 30), e = c(-6, -1, 0, 1.5, 3.5)),
  ocat = list(theta = c(-1, 0.3, 2), y = c(1, 2, 3, 4), e = c(-14, -2, 0, 1, 14))
)

test_that("each compiled term is its family's log density up to a constant in e", {
  skip_if_not_installed("mgcv")
  for (nm in names(term_cases)) {
    cs <- term_cases[[nm]]
    family <- if (is.null(cs$family)) nm else cs$family
    scale <- if (is.null(cs$scale)) 1 else cs$scale
    for (y in cs$y) {
      yy <- rep(y, length(cs$e))
      ours <- compiled_terms(family, yy, cs$e, cs$theta, scale)$value
      ref <- reference_density[[family]](yy, cs$e, cs$theta, scale)
      gap <- ref - ours
      expect_true(all(is.finite(ours)), info = paste(nm, y))
      expect_lt(max(abs(gap - gap[1])) / max(1, abs(ref)), 1e-9,
                label = paste(nm, "y =", y))
      # the chain's pass: the one-vector term to a few ulp, at the extremes too
      fast <- blocked_terms(family, yy, cs$e, cs$theta, scale)
      expect_lt(max(abs(fast - ours) / pmax(1, abs(ours))), 8 * .Machine$double.eps,
                label = paste(nm, "blocked, y =", y))
    }
  }
})

test_that("the terms stay finite and continuous far beyond the naive formulas' range", {
  # Where 1 - exp(-exp(u)), exp(mu) - 1 or a difference of logistic
  # probabilities lose every digit, the terms follow their limits.
  zip <- compiled_terms("zip", c(0, 3, 3, 1), c(-60, -60, 40, 710), c(-0.8, 0.7))$value
  zip_fast <- blocked_terms("zip", c(0, 3, 3, 1, 2, 2), c(-60, -60, 40, 710, -19.99, -20.01),
                            c(-0.8, 0.7))
  expect_equal(zip_fast[1:3], zip[1:3], tolerance = 1e-14)
  expect_false(is.finite(zip_fast[4]))
  # either side of the switch to the series below u = -20, both parts of the
  # term: continuous to rounding
  expect_equal(zip_fast[5] - zip_fast[6], 0.02 * (2 - 1 + 0.7), tolerance = 1e-6)
  expect_equal(zip[1], -exp(-0.8 - 0.7 * 60), tolerance = 1e-12)
  # y > 0 at mu -> 0: log p ~ z, log(exp(mu) - 1) ~ e, so t ~ z + 3 e - e
  expect_equal(zip[2], (-0.8 - 0.7 * 60) + 3 * -60 - -60, tolerance = 1e-12)
  expect_equal(zip[3], 3 * 40 - exp(40), tolerance = 1e-12)
  # an infinite mean: no finite term (the exact sum of one -Inf is NaN)
  expect_false(is.finite(zip[4]))
  oc <- compiled_terms("ocat", c(1, 4, 2, 2), c(60, -60, 80, -80), c(-1, 0.3, 2))$value
  expect_equal(oc, c(-61, -62, -79.7, -79) + c(0, 0, 1, 1) * log(-expm1(-1.3)),
               tolerance = 1e-12)
  be <- compiled_terms("beta", c(0.999, 0.001), c(36, -36), 4)
  expect_true(all(is.finite(be$value)) && all(is.finite(be$score)))
  # far out, where a = mu phi falls below 2^-960 and the log Gamma pair takes
  # two logs: -lgamma(a) = log(a) + O(a), the rest of the term vanishing
  be_far <- blocked_terms("beta", c(0.3, 0.3, 0.3), c(-700, -720, -746), 4)
  expect_equal(be_far[1:2], log(4) + c(-700, -720) - lgamma(4), tolerance = 1e-14)
  expect_identical(be_far[3], -Inf)
  oc_fast <- blocked_terms("ocat", c(1, 4, 2, 2, 3), c(60, -60, 80, -80, Inf), c(-1, 0.3, 2))
  expect_equal(oc_fast[1:4], c(-61, -62, -79.7, -79) + c(0, 0, 1, 1) * log(-expm1(-1.3)),
               tolerance = 1e-12)
  expect_identical(oc_fast[5], -Inf)
  sc_fast <- blocked_terms("scat", c(1e300, 0), c(-1e300, 0), c(3, 1))
  expect_equal(sc_fast, c(-4 * log(2e300 / sqrt(3)), 0), tolerance = 1e-12)
  sc <- compiled_terms("scat", c(1e300, 0), c(-1e300, 0), c(3, 1))
  expect_equal(sc$value, c(-4 * log(2e300 / sqrt(3)), 0), tolerance = 1e-12)
  expect_true(sc$score[1] > 0 && sc$score[2] == 0)
  # Tweedie at y = 0 is exactly -mu^(2-p) / (phi (2-p)), its whole density
  tw <- compiled_terms("tweedie", c(0, 0), c(-700, 700), 1.5, 2)$value
  expect_equal(tw[1], -exp(0.5 * -700) / (2 * 0.5), tolerance = 1e-12)
  expect_equal(tw[2], -exp(0.5 * 700) / (2 * 0.5), tolerance = 1e-12)
})

test_that("the chain's passes agree with the densities, on any number of threads", {
  skip_if_not_installed("mgcv")
  # 700 rows: several chunks of the vector kernels and a partial one; a few
  # rows of weight 0 whose responses are NA, which must never be read.
  set.seed(6)
  n <- 700
  X <- cbind(1, stats::rnorm(n))
  eta <- drop(X %*% c(0.2, 0.5))
  ys <- list(
    tweedie = mgcv::rTweedie(exp(eta), p = 1.3, phi = 0.9),
    beta = stats::rbeta(n, 3 * stats::plogis(eta), 3 * stats::plogis(-eta)),
    scat = eta + stats::rt(n, 3),
    zip = ifelse(stats::runif(n) < 0.4, 0, stats::rpois(n, exp(eta))),
    ocat = findInterval(eta + stats::rlogis(n), c(-1, 0, 1.5)) + 1)
  thetas <- list(tweedie = 1.3, beta = 3, scat = c(3, 1), zip = c(-0.5, 0.8),
                 ocat = c(-1, 0, 1.5))
  scales <- c(tweedie = 0.9, beta = 1, scat = 1, zip = 1, ocat = 1)
  w <- rep(c(1, 2, 0.5), length.out = n)
  w[c(5, 333, 699)] <- 0
  off <- rep(c(0, 0.1), length.out = n)
  B <- cbind(c(0.2, 0.5), c(-0.3, 1.1), c(0.6, -0.4))
  for (nm in names(ys)) {
    y <- ys[[nm]]
    y[w == 0] <- NA
    lp <- function(threads) {
      morvane:::sampling_log_posterior_batch_cpp(X, matrix(0, 2, 2), B, y, w, off, nm,
                                                 scales[[nm]], thetas[[nm]], threads)
    }
    one <- lp(1L)
    expect_identical(lp(3L), one, info = nm)
    rec <- morvane:::builtin_family(nm)
    live <- w > 0
    dens <- apply(B, 2, function(b) {
      e <- drop(X %*% b) + off
      sum(rec$log_density(y[live], e[live], w[live], scales[[nm]], thetas[[nm]]))
    })
    # for the Tweedie, weights change the normalising constant (phi / w),
    # which does not depend on the coefficients
    expect_equal(diff(one), diff(dens), tolerance = 1e-10, info = nm)
  }
})

test_that("scores and the information of the mode search are the terms' derivatives", {
  h <- 1e-5
  for (nm in names(term_cases)) {
    cs <- term_cases[[nm]]
    family <- if (is.null(cs$family)) nm else cs$family
    rec <- morvane:::builtin_family(family)
    scale <- if (is.null(cs$scale)) 1 else cs$scale
    g <- expand.grid(y = cs$y, e = cs$e[abs(cs$e) < 20])
    if (family == "scat") g <- expand.grid(y = c(-2, 0, 0.4, 3), e = c(-1, 0, 1.5))
    if (family == "beta") g <- expand.grid(y = c(0.02, 0.5, 0.97), e = c(-3, 0, 2))
    at <- function(e) compiled_terms(family, g$y, e, cs$theta, scale)
    mid <- at(g$e)
    num_score <- (at(g$e + h)$value - at(g$e - h)$value) / (2 * h)
    expect_close(mid$score, num_score, 1e-6, nm)
    # the record's score and information are before the scale
    expect_equal(rec$score(g$e, g$y, cs$theta) / scale, mid$score, tolerance = 1e-10,
                 info = nm)
    num_info <- -(at(g$e + h)$score - at(g$e - h)$score) / (2 * h)
    info <- rec$information(g$e, g$y, cs$theta)
    expect_close(info$observed / scale, num_info, 1e-5, nm)
    expect_true(all(info$expected > 0), info = nm)
  }
})

test_that("the Tweedie series matches ldTweedie() over y, mu, phi and p, y = 0 included", {
  skip_if_not_installed("mgcv")
  g <- expand.grid(y = c(0, 1e-8, 1e-3, 0.1, 1, 3, 10, 100, 1e4),
                   mu = c(1e-4, 0.05, 1, 7, 500), phi = c(0.01, 0.5, 2, 50),
                   p = c(1.01, 1.2, 1.5, 1.8, 1.99))
  for (p in unique(g$p)) {
    k <- g$p == p
    ours <- morvane:::tweedie_log_density_cpp(g$y[k], g$mu[k], g$phi[k], p)
    ref <- vapply(which(k), function(i) {
      mgcv::ldTweedie(g$y[i], g$mu[i], p = p, phi = g$phi[i])[1, 1]
    }, 0)
    expect_equal(as.vector(ours), ref, tolerance = 1e-10, info = paste("p =", p))
    terms <- attr(ours, "terms")
    expect_true(all(terms[g$y[k] == 0] == 0) && all(terms[g$y[k] > 0] >= 2))
  }
  # the density integrates to one with its point mass at zero
  f <- function(y) {
    exp(as.vector(morvane:::tweedie_log_density_cpp(y, rep(2, length(y)), 0.7, 1.6)))
  }
  mass <- f(0) + stats::integrate(f, 0, Inf, rel.tol = 1e-10)$value
  expect_equal(mass, 1, tolerance = 1e-8)
})

test_that("the reference routines keep to their five families", {
  X <- matrix(1, 2, 1)
  for (nm in c("tweedie", "beta", "scat", "zip", "ocat")) {
    expect_error(morvane:::sampling_likelihood_cpp(X, 0, c(0.5, 0.5), c(1, 1), c(0, 0), nm,
                                                   1, 1.5, TRUE),
                 "Unsupported sampling likelihood.", fixed = TRUE)
    expect_error(morvane:::sampling_mh_cpp(X, matrix(0, 1, 1), 0, matrix(1, 1, 1), 0,
                                           c(0.5, 0.5), c(1, 1), c(0, 0), nm, 1, 1.5, 10L,
                                           0L, 1L, 5, 0),
                 "Unsupported sampling likelihood.", fixed = TRUE)
  }
})

test_that("the blocked sampler refuses parameters and responses outside a family", {
  X <- matrix(1, 3, 1)
  run <- function(family, y, theta) {
    morvane:::sampling_mh_blocked_cpp(X, matrix(0, 1, 1), 0, matrix(1, 1, 1), 0, y,
                                      rep(1, 3), rep(0, 3), family, 1, theta, 5L, 0L, 1L, 5,
                                      0, 1L, 1L)
  }
  cases <- list(
    list("tweedie", c(0, 1, 2), 2, "power must lie strictly between 1 and 2"),
    list("tweedie", c(0, -1, 2), 1.5, "`y` must hold values not negative"),
    list("beta", c(0.2, 1, 0.5), 3, "strictly between 0 and 1"),
    list("scat", c(0, 1, 2), 3, "must hold 2 parameters"),
    list("zip", c(0, 1, 2.5), c(0, 1), "whole numbers"),
    list("ocat", c(1, 2, 4), c(-1, 1), "categories 1, 2, ..., R"),
    list("ocat", c(1, 2, 3), c(1, -1), "cut points must increase")
  )
  for (cs in cases) {
    expect_error(run(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE, info = cs[[1]])
  }
  expect_silent(run("ocat", c(1, 2, 3), c(-1, 1)))
  # the mode search's pass checks the parameters too: a term never reads
  # past them
  expect_error(morvane:::shard_score_cpp(X, rep(0, 3), 0, c(1, 2, 3), rep(1, 3), rep(0, 3),
                                         "ocat", 1, numeric(0)),
               "Invalid family parameters. `theta` must hold at least one parameter",
               fixed = TRUE)
})

# Small fits of each family, made once. tw()'s fitting code finds mgcv's
# ldTweedie() only with mgcv attached.
mgcv_fits <- local({
  fits <- NULL
  function() {
    if (!is.null(fits)) return(fits)
    suppressPackageStartupMessages(library(mgcv))
    set.seed(11)
    n <- 250
    d <- data.frame(x = runif(n), z = runif(n))
    eta <- 0.4 + sin(2 * pi * d$x)
    d$ytw <- mgcv::rTweedie(exp(eta), p = 1.4, phi = 1.1)
    mu <- stats::plogis(eta - 0.4)
    d$ybe <- stats::rbeta(n, mu * 9, (1 - mu) * 9)
    d$ysc <- eta + 0.6 * stats::rt(n, 4)
    d$yzp <- ifelse(stats::runif(n) < 0.3, 0, stats::rpois(n, exp(eta)))
    d$yoc <- findInterval(eta + stats::rlogis(n), c(0, 1, 2)) + 1
    gam <- mgcv::gam
    fits <<- list(
      tw = gam(ytw ~ s(x, k = 8) + z, family = mgcv::tw(), data = d),
      Tweedie = gam(ytw ~ s(x, k = 8) + z, family = mgcv::Tweedie(1.4, link = "log"),
                    data = d),
      betar = gam(ybe ~ s(x, k = 8) + z, family = mgcv::betar(), data = d),
      scat = gam(ysc ~ s(x, k = 8) + z, family = mgcv::scat(), data = d),
      ziP = gam(yzp ~ s(x, k = 8) + z, family = mgcv::ziP(), data = d),
      ocat = gam(yoc ~ s(x, k = 8) + z, family = mgcv::ocat(R = 4), data = d))
    fits
  }
})

test_that("mh_gam() rebuilds each family's posterior and its log-likelihood is mgcv's", {
  skip_if_not_installed("mgcv")
  expected <- c(tw = "tweedie", Tweedie = "tweedie", betar = "beta", scat = "scat",
                ziP = "zip", ocat = "ocat")
  for (nm in names(mgcv_fits())) {
    fit <- mgcv_fits()[[nm]]
    inp <- mh_gam_inputs(fit) # runs the self-check of mode and curvature
    expect_identical(inp$family, expected[[nm]], info = nm)
    step <- morvane:::check_rebuilt_posterior(inp, fit)
    expect_lt(max(abs(step)), 1e-4)
    # at coef(fit), the pointwise densities sum to mgcv's log-likelihood and
    # the means are mgcv's predictions (the expected category for ocat)
    rec <- morvane:::builtin_family(inp$family)
    theta <- rec$check_theta(inp$theta)
    eta <- drop(inp$X %*% inp$mode) + inp$offset
    ll <- sum(rec$log_density(inp$y, eta, inp$weights, inp$scale, theta))
    expect_equal(ll, as.numeric(stats::logLik(fit)), tolerance = 1e-9, info = nm)
    # and the compiled posterior sits at coef(fit) by the same evaluator the
    # chain uses
    lp <- function(b) {
      morvane:::sampling_log_posterior_batch_cpp(inp$X, inp$S, matrix(b), inp$y, inp$weights,
                                                 inp$offset, inp$family, inp$scale,
                                                 theta, 1L)
    }
    shift <- 0.01 * sqrt(diag(inp$V))
    expect_true(lp(inp$mode) > lp(inp$mode + shift) && lp(inp$mode) > lp(inp$mode - shift))
    pr <- stats::predict(fit, type = "response")
    if (nm == "ocat") pr <- drop(pr %*% seq_len(ncol(pr)))
    expect_equal(unname(rec$mean(eta, theta)), as.vector(pr), tolerance = 1e-9, info = nm)
  }
})

test_that("the draws of each family give predictions, replicates, log_lik() and loo()", {
  skip_if_not_installed("mgcv")
  for (nm in names(mgcv_fits())) {
    fit <- mgcv_fits()[[nm]]
    set.seed(3)
    res <- suppressWarnings(mh_gam(fit, n_draws = 200, burnin = 50, chains = 2))
    n <- length(fit$y)
    expect_gt(min(res$accept), 0.3)
    # within a few Monte Carlo errors of mgcv's mode, coefficient by coefficient
    z <- (colMeans(res$draws) - stats::coef(fit)) / sqrt(diag(fit$Vp))
    expect_lt(max(abs(z)), 1, label = nm)
    ll <- morvane:::log_lik.morvane_mh(res)
    expect_identical(dim(ll), c(400L, n))
    expect_true(all(is.finite(ll)))
    # the mean over the draws sits below the log-likelihood at the mode, by
    # about half the effective number of parameters
    gap <- as.numeric(stats::logLik(fit)) - sum(colMeans(ll))
    expect_true(gap > 0 && gap < sum(fit$edf), info = nm)
    if (requireNamespace("loo", quietly = TRUE)) {
      lo <- suppressWarnings(loo::loo(res))
      expect_true(is.finite(lo$estimates["elpd_loo", "Estimate"]))
    }
    yrep <- morvane:::posterior_predict.morvane_mh(res, draws = 20)
    expect_identical(dim(yrep), c(20L, n))
    switch(nm,
      ocat = expect_true(all(yrep %in% 1:4)),
      ziP = expect_true(all(yrep >= 0 & yrep == round(yrep))),
      betar = expect_true(all(yrep > 0 & yrep < 1)),
      tw = ,
      Tweedie = expect_true(all(yrep >= 0) && any(yrep == 0)),
      scat = expect_true(all(is.finite(yrep))))
    expect_error(morvane:::bayes_R2.morvane_mh(res), "is not defined here for family",
                 fixed = TRUE)
    # the header names every parameter once
    header <- utils::capture.output(print(res))[1]
    expect_identical(lengths(regmatches(header, gregexpr("theta", header))), 1L)
    mu <- predict(res, type = "response")
    expect_close(colMeans(mu), as.vector(if (nm == "ocat") {
      stats::predict(fit, type = "response") %*% 1:4
    } else {
      stats::predict(fit, type = "response")
    }), 0.1, nm)
  }
})

test_that("replicated responses follow the family's distribution", {
  skip_if_not_installed("mgcv")
  set.seed(8)
  eta <- matrix(c(-0.5, 1), 4000, 2, byrow = TRUE)
  W <- matrix(1, 4000, 2)
  sim <- function(f, theta, scale = 1) morvane:::builtin_family(f)$simulate(eta, W, scale, theta)
  # means and zero probabilities against the closed forms
  tw <- matrix(sim("tweedie", 1.5, 0.9), 4000)
  expect_equal(colMeans(tw == 0), exp(-exp(0.5 * c(-0.5, 1)) / (0.9 * 0.5)), tolerance = 0.05)
  expect_equal(colMeans(tw), exp(c(-0.5, 1)), tolerance = 0.06)
  zp <- matrix(sim("zip", c(-0.8, 0.7)), 4000)
  rec <- morvane:::builtin_family("zip")
  expect_equal(colMeans(zp), rec$mean(c(-0.5, 1), c(-0.8, 0.7)), tolerance = 0.06)
  expect_equal(colMeans(zp == 0), exp(-exp(-0.8 + 0.7 * c(-0.5, 1))), tolerance = 0.06)
  oc <- matrix(sim("ocat", c(-1, 0.3, 2)), 4000)
  p1 <- stats::plogis(-1 - c(-0.5, 1))
  expect_equal(colMeans(oc == 1), p1, tolerance = 0.08)
})

test_that("mh_sample() takes the families by name with their parameters", {
  skip_if_not_installed("mgcv")
  # With the parameters held at a parametric fit's estimates and no
  # penalty, the mode found is that fit's coefficients.
  set.seed(4)
  n <- 300
  x <- stats::runif(n)
  X <- cbind(1, x)
  eta <- 0.3 + 1.2 * x
  mu <- stats::plogis(eta - 0.5)
  cases <- list(
    beta = list(y = stats::rbeta(n, mu * 7, (1 - mu) * 7), fam = mgcv::betar()),
    scat = list(y = eta + 0.5 * stats::rt(n, 5), fam = mgcv::scat()),
    zip = list(y = ifelse(stats::runif(n) < 0.3, 0, stats::rpois(n, exp(eta))),
               fam = mgcv::ziP()),
    tweedie = list(y = mgcv::rTweedie(exp(eta), p = 1.5, phi = 1), fam = mgcv::tw()))
  suppressPackageStartupMessages(library(mgcv))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- mgcv::gam(cs$y ~ x, family = cs$fam)
    theta <- fit$family$getTheta(TRUE)
    if (nm == "zip") theta[2] <- log(theta[2])
    scale <- if (nm == "tweedie") fit$sig2 else NULL
    set.seed(1)
    res <- suppressWarnings(mh_sample(X, cs$y, nm, theta = theta, scale = scale,
                                      n_draws = 100, chains = 1))
    expect_equal(unname(res$proposal$mode), unname(stats::coef(fit)), tolerance = 1e-6,
                 info = nm)
    expect_equal(unname(res$proposal$V), unname(fit$Vp), tolerance = 0.02, info = nm)
    # family() gives mgcv's family with the parameters held (Tweedie(p)
    # keeps its power in its variance function)
    held <- function(f) {
      if (is.function(f$getTheta)) f$getTheta(TRUE) else get("p", environment(f$variance))
    }
    expect_equal(as.numeric(held(stats::family(res))), as.numeric(held(fit$family)),
                 tolerance = 1e-12, info = nm)
  }
  # family_loglik() takes them too: its gradient is its value's derivative
  b <- c(0.1, 0.9)
  for (nm in names(cases)) {
    theta <- switch(nm, beta = 7, scat = c(5, 0.5), zip = c(-1, 0), tweedie = 1.5)
    f <- function(b) family_loglik(X, b, cases[[nm]]$y, nm, theta = theta, scale = 1.3)
    num <- vapply(1:2, function(j) {
      h <- replace(numeric(2), j, 1e-6)
      (f(b + h)$value - f(b - h)$value) / 2e-6
    }, 0)
    expect_equal(unname(f(b)$gradient), num, tolerance = 1e-6, info = nm)
  }
  expect_error(mh_sample(X, cases$beta$y, "beta"), "`theta` (the precision phi) is required",
               fixed = TRUE)
  expect_error(mh_sample(X, cases$scat$y, "scat", theta = 3), "c(nu, sigma)", fixed = TRUE)
  expect_error(mh_sample(X, cases$tweedie$y, "tweedie", theta = 2.5), "between 1 and 2",
               fixed = TRUE)
  expect_error(mh_sample(X, cases$scat$y, "beta", theta = 3), "strictly between 0 and 1",
               fixed = TRUE)
  expect_error(mh_sample(X, factor(rep(c("lo", "mid", "hi"), 100)), "ocat", theta = c(-1, 1)),
               "give as.integer(y)", fixed = TRUE)
  expect_error(mh_sample(X, round(cases$beta$y * 3) + 1, "ocat", theta = c(-1, 1, 2, 3)),
               NA)
})

test_that("fits with several linear predictors are refused, saying so", {
  skip_if_not_installed("mgcv")
  set.seed(2)
  n <- 200
  d <- data.frame(x = stats::runif(n))
  d$y <- stats::rnorm(n, d$x)
  d$y2 <- stats::rnorm(n, d$x)
  d$k <- sample(0:2, n, replace = TRUE)
  d$cnt <- ifelse(stats::runif(n) < 0.3, 0, stats::rpois(n, 2))
  fits <- list(
    gaulss = mgcv::gam(list(y ~ x, ~ x), family = mgcv::gaulss(), data = d),
    ziplss = mgcv::gam(list(cnt ~ x, ~ x), family = mgcv::ziplss(), data = d),
    multinom = mgcv::gam(list(k ~ x, ~ x), family = mgcv::multinom(K = 2), data = d),
    mvn = mgcv::gam(list(y ~ x, y2 ~ x), family = mgcv::mvn(d = 2), data = d))
  for (nm in names(fits)) {
    expect_error(mh_gam_inputs(fits[[nm]]), "which has 2 linear predictors", fixed = TRUE,
                 info = nm)
  }
})

test_that("mh_glm() refuses mgcv's families of several linear predictors", {
  skip_if_not_installed("mgcv")
  d <- data.frame(y = c(0.2, 0.5, 0.7, 0.4), x = 1:4)
  for (family in list(mgcv::gaulss(), mgcv::ziplss(), mgcv::multinom(K = 2),
                      mgcv::mvn(d = 2))) {
    expect_error(mh_glm(y ~ x, data = d, family = family),
                 "mh_glm() takes families with one linear predictor", fixed = TRUE,
                 info = family$family)
  }
})

test_that("rows sharded over a cluster give the draws of one process", {
  skip_if_not_installed("mgcv")
  set.seed(1)
  n <- 400
  X <- cbind(1, stats::rnorm(n))
  eta <- drop(X %*% c(0.2, 0.5))
  cases <- list(
    ocat = list(y = findInterval(eta + stats::rlogis(n), c(-1, 0, 1.5)) + 1,
                theta = c(-1, 0, 1.5), scale = 1),
    tweedie = list(y = mgcv::rTweedie(exp(eta), p = 1.6, phi = 0.7), theta = 1.6,
                   scale = 0.7))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(stop_cluster_fully(cl), add = TRUE)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    sh <- shard_data(cl, X = X, y = cs$y, rows = c(150, 250))
    run <- function(X, y = NULL) {
      set.seed(2)
      suppressWarnings(mh_sample(X, y, nm, theta = cs$theta, scale = cs$scale,
                                 n_draws = 300, chains = 1, rw_scale = 0.3))
    }
    expect_identical(run(sh)$draws, run(X, cs$y)$draws, info = nm)
  }
})

test_that("every vector build gives the same bits, and unit weights those of weights read", {
  skip_if_not_installed("mgcv")
  widest <- morvane:::vector_level_cpp(2L)
  on.exit(morvane:::vector_level_cpp(widest), add = TRUE)
  top <- morvane:::vector_level_now_cpp()
  set.seed(9)
  n <- 1203
  X <- cbind(1, stats::rnorm(n), stats::runif(n))
  eta <- drop(X %*% c(0.1, 0.6, -0.4))
  ys <- list(tweedie = mgcv::rTweedie(exp(eta), p = 1.5, phi = 1),
             ocat = findInterval(eta + stats::rlogis(n), c(-1, 0.2, 1)) + 1,
             beta = stats::rbeta(n, 4 * stats::plogis(eta), 4 * stats::plogis(-eta)),
             scat = eta + stats::rt(n, 4), zip = stats::rpois(n, exp(eta)))
  thetas <- list(tweedie = 1.5, ocat = c(-1, 0.2, 1), beta = 4, scat = c(4, 1),
                 zip = c(-0.3, 1))
  B <- c(0.1, 0.6, -0.4) + matrix(stats::rnorm(3 * 9, sd = 3), 3)
  B[, 9] <- c(400, 0, 0)
  values <- function(nm, y, w, off, Xm = X) {
    morvane:::sampling_log_posterior_batch_cpp(Xm, diag(3), B, y, w, off, nm, 1,
                                               thetas[[nm]], 2L)
  }
  runs_at <- function(level) {
    morvane:::vector_level_cpp(level)
    lapply(names(ys), function(nm) values(nm, ys[[nm]], rep(1, n), rep(0, n)))
  }
  reference <- runs_at(0L)
  for (level in seq_len(top)) {
    expect_identical(runs_at(level), reference, info = paste("level", level))
  }
  morvane:::vector_level_cpp(widest)
  # one more row of weight 0 and offset 1 makes the pass read both arrays
  for (nm in names(ys)) {
    plain <- values(nm, ys[[nm]], rep(1, n), rep(0, n))
    read <- values(nm, c(ys[[nm]], NA), c(rep(1, n), 0), c(rep(0, n), 1),
                   rbind(X, c(1, 0, 0)))
    expect_identical(read, plain, info = nm)
  }
})
