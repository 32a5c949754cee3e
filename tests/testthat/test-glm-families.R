# mh_glm() with mgcv's families, their parameters sampled with the
# coefficients: the compiled joint posterior against densities written from
# their definitions, the derivatives of the mode search against numerical
# ones, a posterior against a grid, reproducibility and threads, the
# methods on the draws, and refusals.

# One small data set with a response for every family.
family_fixture <- function(n = 120, seed = 7) {
  set.seed(seed)
  x <- stats::rnorm(n)
  eta <- 0.4 + 0.6 * x
  mu <- stats::plogis(eta)
  data.frame(
    x = x,
    yb = stats::rbeta(n, mu * 15, (1 - mu) * 15),
    yt = 1 + 2 * x + 0.8 * stats::rt(n, 5),
    ytw = mgcv::rTweedie(exp(eta), p = 1.5, phi = 0.9),
    yz = ifelse(stats::runif(n) < 0.25, 0, stats::rpois(n, exp(eta))),
    yo = factor(findInterval(0.9 * x + stats::rlogis(n), c(-1, 0.3, 1.4)) + 1,
                levels = 1:4, ordered = TRUE)
  )
}

# A run whose pilot may find no t that fits well (small data): the random
# walk then takes over, which is all these tests need.
quiet_tuning <- function(expr) {
  withCallingHandlers(expr, morvane_tuning_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

# family, formula and the response each case reads.
family_cases <- list(
  beta = list(family = "beta", formula = yb ~ x),
  scat = list(family = "student", formula = yt ~ x),
  tweedie = list(family = "tweedie", formula = ytw ~ x),
  tweedie_fixed = list(family = quote(mgcv::Tweedie(1.5)), formula = ytw ~ x),
  zip = list(family = "zero_inflated_poisson", formula = yz ~ x),
  ocat = list(family = "cumulative", formula = yo ~ x)
)

# The model a case makes, flat coefficient priors unless `prior` is given.
family_case_model <- function(case, d, flat = TRUE) {
  fam <- morvane:::glm_family(eval(case$family))
  mf <- stats::model.frame(case$formula, d)
  mt <- attr(mf, "terms")
  fd <- morvane:::glm_frame_data(mf, mt, fam, NULL)
  famdef <- fam$famdef
  if (famdef$family == "ocat") famdef$R <- fd$resp$R
  pr <- if (flat) {
    list(location = numeric(), precision = matrix(0, 0, 0), prior_terms = NULL)
  } else {
    morvane:::resolve_priors(fd$X, fd$y, fam$family, "none", normal(0, 2.5, autoscale = TRUE),
                             normal(0, 2.5, autoscale = TRUE), NULL, FALSE)
  }
  fp <- morvane:::glm_family_priors(famdef, fd$y)
  morvane:::glm_family_model(fd$X, fd$y, fd$weights, fd$offset, famdef, pr, fp$code)
}

# The log posterior of (beta, u) from R's densities: the log-likelihood,
# the priors of the natural values and the Jacobian of u.
reference_log_posterior <- function(gm, par) {
  p <- ncol(gm$X)
  beta <- par[seq_len(p)]
  u <- par[-seq_len(p)]
  eta <- drop(gm$X %*% beta) + gm$offset
  y <- gm$y
  w <- gm$weights
  student <- function(a, loc, s, df) stats::dt((a - loc) / s, df, log = TRUE)
  switch(gm$family,
    beta = {
      phi <- exp(u)
      sum(w * stats::dbeta(y, stats::plogis(eta) * phi, stats::plogis(-eta) * phi,
                           log = TRUE)) +
        stats::dgamma(phi, 0.01, 0.01, log = TRUE) + u
    },
    scat = {
      nu <- exp(u[1]); sigma <- exp(u[2])
      sum(w * (stats::dt((y - eta) / sigma, nu, log = TRUE) - log(sigma))) +
        stats::dgamma(nu, 2, 0.1, log = TRUE) +
        student(sigma, 0, max(2.5, stats::mad(y)), 3) + sum(u)
    },
    tweedie = {
      fixed <- !is.na(gm$fixed_power)
      pw <- if (fixed) gm$fixed_power else 1 + stats::plogis(u[1])
      phi <- exp(u[length(u)])
      ll <- sum(w * mgcv::ldTweedie(y, exp(eta), p = pw, phi = phi)[, 1])
      jac <- u[length(u)] + if (fixed) 0 else log(stats::dlogis(u[1]))
      ll + student(phi, 0, 2.5, 3) + jac
    },
    zip = {
      # ?ziP: log(-log(1 - p)) = theta_1 + exp(theta_2) log(mu), p the
      # probability of presence.
      mu <- exp(eta)
      gam <- exp(u[1] + exp(u[2]) * eta)
      # log P(0) = -gam, which exp(-gam) would lose far out
      ll <- ifelse(y == 0, -gam,
                   log(1 - exp(-gam)) + stats::dpois(y, mu, log = TRUE) - log(1 - exp(-mu)))
      sum(w * ll) + sum(stats::dnorm(u, 0, 2.5, log = TRUE))
    },
    ocat = {
      cuts <- cumsum(c(u[1], exp(u[-1])))
      ext <- c(-Inf, cuts, Inf)
      k <- as.integer(y)
      lo <- ext[k] - eta
      up <- ext[k + 1] - eta
      # from the upper tail where both probabilities are near 1
      pk <- ifelse(lo > 0, stats::plogis(-lo) - stats::plogis(-up),
                   stats::plogis(up) - stats::plogis(lo))
      sum(w * log(pk)) + sum(student(cuts, 0, 2.5, 3)) + sum(u[-1])
    })
}

test_that("the joint log posterior is that of the densities, the priors and the Jacobian", {
  skip_if_not_installed("mgcv")
  d <- family_fixture()
  for (nm in names(family_cases)) {
    gm <- family_case_model(family_cases[[nm]], d)
    start <- morvane:::glm_family_start(gm)
    k <- length(start)
    # The start, and points well away from it in every direction, the
    # family parameters at the extremes of their range included.
    set.seed(3)
    P <- cbind(start, replicate(4, start + stats::rnorm(k, 0, 0.7)),
               start + c(rep(0, ncol(gm$X)), rep(3, gm$m)),
               start - c(rep(0, ncol(gm$X)), rep(3, gm$m)))
    got <- morvane:::glm_family_log_posterior(gm, P)
    want <- apply(P, 2, function(par) reference_log_posterior(gm, par))
    expect_true(all(is.finite(got)), info = nm)
    # Equal up to one constant.
    expect_lt(max(abs(diff(got - want))), 1e-8 * max(abs(want)), label = nm)
  }
})

test_that("out of range parameters and responses the family cannot read give -Inf or errors", {
  skip_if_not_installed("mgcv")
  d <- family_fixture()
  gm <- family_case_model(family_cases$tweedie, d)
  par <- morvane:::glm_family_start(gm)
  # p = 1 + plogis(u) rounds to 2 far out: no density there.
  par[3] <- 60
  expect_identical(morvane:::glm_family_log_posterior(gm, matrix(par)), -Inf)
  gm <- family_case_model(family_cases$ocat, d)
  par <- morvane:::glm_family_start(gm)
  par[length(par)] <- 800 # an increment that overflows
  expect_identical(morvane:::glm_family_log_posterior(gm, matrix(par)), -Inf)
  gm <- family_case_model(family_cases$beta, d)
  gm$y[1] <- 1
  expect_error(morvane:::glm_family_log_posterior(gm, matrix(c(0, 0, 1))),
               "Invalid compiled glm sampler inputs.", fixed = TRUE)
})

test_that("the mode search's gradient and Hessian match numerical derivatives", {
  skip_if_not_installed("mgcv")
  d <- family_fixture()
  for (nm in names(family_cases)) {
    gm <- family_case_model(family_cases[[nm]], d, flat = FALSE)
    set.seed(5)
    par <- morvane:::glm_family_start(gm) + stats::rnorm(ncol(gm$X) + gm$m, 0, 0.2)
    dv <- morvane:::glm_family_derivatives(gm, par)
    f <- function(x) morvane:::glm_family_log_posterior(gm, matrix(x))
    h <- 1e-5
    num_g <- vapply(seq_along(par), function(j) {
      e <- replace(numeric(length(par)), j, h)
      (f(par + e) - f(par - e)) / (2 * h)
    }, 0)
    expect_lt(max(abs(dv$gradient - num_g) / pmax(1, abs(num_g))), 1e-4, label = nm)
    grad <- function(x) morvane:::glm_family_derivatives(gm, x)$gradient
    num_H <- vapply(seq_along(par), function(j) {
      e <- replace(numeric(length(par)), j, 1e-4)
      (grad(par + e) - grad(par - e)) / 2e-4
    }, numeric(length(par)))
    expect_lt(max(abs(dv$hessian - num_H) / pmax(1, abs(num_H))), 1e-3, label = nm)
  }
})

test_that("each family runs from set.seed alike on one thread and on several", {
  skip_if_not_installed("mgcv")
  # Rows enough for a pass to share its blocks out over threads.
  d <- family_fixture(n = 3000)
  for (nm in names(family_cases)) {
    case <- family_cases[[nm]]
    run <- function(threads, seed = 11) {
      set.seed(seed)
      quiet_tuning(mh_glm(case$formula, family = eval(case$family), data = d, n_draws = 300,
                          burnin = 50, chains = 2, rw_scale = 0.3, threads = threads))
    }
    a <- run(1L)
    b <- run(1L)
    c3 <- run(3L)
    expect_identical(a$draws, b$draws, info = nm)
    expect_identical(a$draws, c3$draws, info = nm)
    expect_identical(a$accept, c3$accept, info = nm)
    expect_false(identical(a$draws, run(1L, seed = 12)$draws), info = nm)
    pars <- morvane:::glm_family_parameter_names(
      utils::modifyList(morvane:::glm_sampled_family(eval(case$family)), list(R = 4L)))
    expect_identical(tail(colnames(a$draws), length(pars)), pars, info = nm)
  }
})

test_that("chains in forked workers give the draws of one process", {
  skip_if_not_installed("mgcv")
  skip_on_os("windows")
  d <- family_fixture(n = 200)
  run <- function(cores) {
    set.seed(5)
    quiet_tuning(mh_glm(yz ~ x, family = "zero_inflated_poisson", data = d, n_draws = 200,
                        chains = 2, cores = cores))
  }
  expect_identical(run(1L)$draws, run(2L)$draws)
})

test_that("the posterior of a beta regression's intercept and precision matches a grid", {
  skip_if_not_installed("mgcv")
  set.seed(21)
  y <- stats::rbeta(25, 2, 5)
  d <- data.frame(y = y)
  fit <- mh_glm(y ~ 1, family = "beta", data = d, prior_intercept = NULL,
                n_draws = 6000, chains = 4, burnin = 200)
  # The joint posterior on a grid of (intercept, log phi).
  a <- seq(-2.2, -0.2, length.out = 201)
  u <- seq(0, 3.5, length.out = 201)
  lp <- outer(a, u, Vectorize(function(a, u) {
    phi <- exp(u)
    sum(stats::dbeta(y, stats::plogis(a) * phi, stats::plogis(-a) * phi, log = TRUE)) +
      stats::dgamma(phi, 0.01, 0.01, log = TRUE) + u
  }))
  pw <- exp(lp - max(lp))
  pw <- pw / sum(pw)
  grid_mean <- c(sum(pw * a), sum(pw * exp(rep(u, each = length(a)))))
  grid_sd <- c(sqrt(sum(pw * a^2) - grid_mean[1]^2),
               sqrt(sum(pw * exp(rep(u, each = length(a)))^2) - grid_mean[2]^2))
  m <- colMeans(fit$draws)
  s <- apply(fit$draws, 2, stats::sd)
  ess <- posterior::ess_bulk(fit$draws[, "phi"])
  # within 4 Monte Carlo errors, the effective sample size a few thousand
  expect_lt(abs(m[1] - grid_mean[1]) / (grid_sd[1] / sqrt(2000)), 4)
  expect_lt(abs(m[2] - grid_mean[2]) / (grid_sd[2] / sqrt(2000)), 4)
  expect_lt(max(abs(s / grid_sd - 1)), 0.1)
  expect_gt(ess, 2000)
})

test_that("predictions, simulations, log_lik and loo use each draw's parameters", {
  skip_if_not_installed("mgcv")
  skip_if_not_installed("loo")
  d <- family_fixture(n = 80)
  for (nm in c("beta", "tweedie", "zip", "ocat", "scat")) {
    case <- family_cases[[nm]]
    set.seed(4)
    fit <- quiet_tuning(mh_glm(case$formula, family = eval(case$family), data = d,
                               n_draws = 200, chains = 2))
    gm <- family_case_model(case, d)
    ll <- rstantools::log_lik(fit)
    expect_identical(dim(ll), c(400L, nrow(d)), info = nm)
    # Row 7 of the draws against the density of its own parameters, the
    # likelihood of the reference less its priors (a flat-prior model).
    i <- 7
    k <- ncol(gm$X)
    par <- fit$draws[i, ]
    th <- morvane:::glm_family_theta(gm, matrix(par[-seq_len(k)], 1))
    eta <- drop(gm$X %*% par[seq_len(k)])
    rec <- morvane:::builtin_family(gm$family)
    want <- as.numeric(rec$log_density(gm$y, eta, rep(1, nrow(d)), th$scale, drop(th$theta)))
    expect_equal(unname(ll[i, ]), unname(want), tolerance = 1e-10, info = nm)
    yrep <- rstantools::posterior_predict(fit, draws = 50)
    expect_identical(dim(yrep), c(50L, nrow(d)), info = nm)
    ep <- rstantools::posterior_epred(fit)
    expect_identical(dim(ep), c(400L, nrow(d)), info = nm)
    if (nm == "ocat") {
      expect_true(all(yrep %in% 1:4))
      expect_true(all(ep > 1 & ep < 4))
      # new data take the model matrix without its intercept
      nd <- data.frame(x = c(-1, 0, 2))
      expect_identical(dim(predict(fit, newdata = nd)), c(400L, 3L))
    }
    if (nm == "beta") expect_true(all(yrep > 0 & yrep < 1))
    if (nm %in% c("zip", "tweedie")) expect_true(all(yrep >= 0))
    l <- suppressWarnings(loo::loo(fit))
    expect_true(is.finite(l$estimates["elpd_loo", "Estimate"]), info = nm)
    pars <- morvane:::glm_family_parameter_names(
      utils::modifyList(morvane:::glm_sampled_family(eval(case$family)), list(R = 4L)))
    expect_true(all(pars %in% rownames(summary(fit)$table)), info = nm)
    expect_output(print(rstantools::prior_summary(fit)), paste0("Auxiliary (", pars[1], ")"),
                  fixed = TRUE)
  }
})

test_that("mh_glm() takes the families as names, mgcv objects and brms families", {
  skip_if_not_installed("mgcv")
  famdef <- morvane:::glm_sampled_family
  cases <- list(
    list(mgcv::betar(), "beta"), list(mgcv::tw(), "tweedie"), list(mgcv::scat(), "scat"),
    list(mgcv::ziP(), "zip"), list(mgcv::ocat(R = 3), "ocat"), list("student", "scat"),
    list("cumulative", "ocat"), list("zero_inflated_poisson", "zip"))
  for (cs in cases) expect_identical(famdef(cs[[1]])$family, cs[[2]])
  expect_identical(famdef(mgcv::Tweedie(1.3))$fixed_power, 1.3)
  expect_true(is.na(famdef(mgcv::tw())$fixed_power))
  expect_identical(famdef(mgcv::ocat(R = 5))$R, 5L)
  expect_identical(famdef(mgcv::ziP(b = 0.5))$zip_b, 0.5)
  if (requireNamespace("brms", quietly = TRUE)) {
    expect_identical(famdef(brms::Beta())$family, "beta")
    expect_identical(famdef(brms::cumulative("logit"))$family, "ocat")
    expect_error(famdef(brms::cumulative("probit")), "logit link only")
  }
})

test_that("mh_glm() refuses what these families cannot take, saying why", {
  skip_if_not_installed("mgcv")
  d <- family_fixture(n = 40)
  d$y1 <- replace(d$yb, 1, 1)
  d$yneg <- replace(d$ytw, 2, -1)
  cases <- list(
    list(y1 ~ x, "beta", NULL, "strictly between 0 and 1"),
    list(yneg ~ x, "tweedie", NULL, "not negative"),
    list(yo ~ x, quote(mgcv::ocat(R = 3)), NULL, "has 4 levels"),
    list(yt ~ x, "student", list(df = normal(0, 1)), "named by its parameters"),
    list(yt ~ x, "student", normal(0, 1), "named by its parameters"),
    list(yb ~ x, "beta", list(phi = normal(0, 1, autoscale = TRUE)), "no autoscaling"),
    list(yb ~ x, quote(mgcv::betar(link = "probit")), NULL, "logit link only"),
    list(ytw ~ x, quote(mgcv::tw(link = "identity")), NULL, "log link only")
  )
  for (cs in cases) {
    args <- list(cs[[1]], family = eval(cs[[2]]), data = d, n_draws = 10, chains = 1)
    if (!is.null(cs[[3]])) args$prior_aux <- cs[[3]]
    expect_error(do.call(mh_glm, args), cs[[4]], fixed = TRUE, info = cs[[4]])
  }
  # One prior for the one parameter of a family, and NULL for flat.
  set.seed(1)
  fit <- mh_glm(yb ~ x, family = "beta", data = d, prior_aux = exponential(0.1),
                n_draws = 20, chains = 1)
  expect_identical(fit$glm$prior$prior_family$phi, list(dist = "gamma", shape = 1, rate = 0.1))
  expect_error(mh_glm(yb ~ x, family = "beta", data = d, prior_aux = list(phi = NULL),
                      prior_PD = TRUE, n_draws = 10, chains = 1),
               "the prior of `phi` is flat", fixed = TRUE)
})

test_that("mh_gam() samples the family parameters when asked, near mgcv's estimates", {
  skip_if_not_installed("mgcv")
  # tw()'s fitting code finds mgcv's ldTweedie() only with mgcv attached.
  suppressPackageStartupMessages(library(mgcv))
  d <- family_fixture(n = 300)
  d$x2 <- stats::runif(300)
  d$yi <- as.integer(d$yo)
  fits <- list(
    beta = mgcv::gam(yb ~ s(x2, k = 5) + x, family = mgcv::betar(), data = d),
    tweedie = mgcv::gam(ytw ~ s(x2, k = 5) + x, family = mgcv::tw(), data = d),
    scat = mgcv::gam(yt ~ s(x2, k = 5) + x, family = mgcv::scat(), data = d),
    zip = mgcv::gam(yz ~ s(x2, k = 5) + x, family = mgcv::ziP(), data = d),
    ocat = mgcv::gam(yi ~ s(x2, k = 5) + x, family = mgcv::ocat(R = 4), data = d))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    set.seed(1)
    res <- quiet_tuning(mh_gam(fit, family_parameters = "sampled", n_draws = 1000,
                               chains = 2))
    # The coefficients keep coef()'s names, the parameters follow.
    expect_identical(colnames(res$draws)[seq_along(coef(fit))], names(coef(fit)), info = nm)
    est <- fit$family$getTheta(TRUE)
    med <- apply(res$draws[, res$aux, drop = FALSE], 2, stats::median)
    sds <- apply(res$draws[, res$aux, drop = FALSE], 2, stats::sd)
    want <- switch(nm, tweedie = c(est, fit$scale), zip = c(est[1], log(est[2])),
                   ocat = est[-1], est)
    # The posterior median within two sds of the marginal likelihood's estimate
    expect_lt(max(abs(med - want) / sds), 2, label = nm)
    set.seed(1)
    held <- mh_gam(fit, n_draws = 50, chains = 1)
    expect_identical(colnames(held$draws), names(coef(fit)), info = nm)
  }
  expect_error(mh_gam(fits$beta, family_parameters = "yes"), "must be \"fixed\" or",
               fixed = TRUE)
  g <- mgcv::gam(yt ~ x, data = d)
  expect_error(mh_gam(g, family_parameters = "sampled"), "mgcv's families with parameters",
               fixed = TRUE)
})
