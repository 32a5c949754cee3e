skip_if_not_installed("mgcv")

# The penalty blocks of a fit as the sampler builds them.
fit_blocks <- function(fit) {
  inp <- mh_gam_inputs(fit)
  pens <- gam_penalty_list(fit)
  keep <- !names(stats::coef(fit)) %in% inp$fixed
  list(blocks = penalty_blocks(pens, assign_sp(pens, fit), keep), m = length(fit$sp))
}

# log |S_lambda|_+ from the eigenvalues of each block's total penalty: the
# reference, good where the smoothing parameters are of similar size.
direct_log_pdet <- function(blocks, rho) {
  total <- 0
  for (b in blocks) {
    unit <- Reduce(`+`, lapply(b$S, function(S) S / sqrt(sum(S^2))))
    ev1 <- eigen(unit, symmetric = TRUE, only.values = TRUE)$values
    r <- sum(ev1 > max(ev1) * 1e-9)
    lam <- ifelse(b$rho >= 0L, exp(rho[b$rho + 1L]), b$lambda)
    S <- Reduce(`+`, Map(`*`, lam, b$S))
    ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
    total <- total + sum(log(ev[seq_len(r)]))
  }
  total
}

test_that("the log pseudo-determinant and its gradient match the eigenvalues for every penalty structure", {
  d <- gam_data(n = 150)
  set.seed(4)
  cases <- gam_cases(d)
  cases <- cases[!vapply(cases, function(cs) isTRUE(cs$refused), logical(1))]
  for (nm in names(cases)) {
    fit <- suppressWarnings(cases[[nm]]$fit())
    fb <- fit_blocks(fit)
    if (fb$m == 0L || !length(fb$blocks)) next
    for (spread in c(0, 3)) {
      rho <- log(fit$sp) + spread * sin(seq_len(fb$m) * 2.7)
      got <- smoothing_log_pdet_cpp(fb$blocks, fb$m, rho)
      expect_equal(got$value, direct_log_pdet(fb$blocks, rho), tolerance = 1e-8,
                   label = paste(nm, "value, spread", spread))
      h <- 1e-3
      num <- vapply(seq_len(fb$m), function(j) {
        e <- replace(numeric(fb$m), j, h)
        (direct_log_pdet(fb$blocks, rho + e) - direct_log_pdet(fb$blocks, rho - e)) / (2 * h)
      }, numeric(1))
      # The eigenvalues lose relative precision where the smoothing
      # parameters differ, so the differenced reference is rougher.
      expect_equal(got$gradient, num, tolerance = 1e-3,
                   label = paste(nm, "gradient, spread", spread))
    }
  }
})

test_that("the log pseudo-determinant stays exact for rank-deficient penalties and extreme smoothing parameters", {
  # Two penalties of a tensor product in a rotated basis: the eigenvalues of
  # lambda1 A (x) I + lambda2 I (x) B are lambda1 a_i + lambda2 b_k, known
  # exactly, and the pair (0, 0) spans the null space of the sum.
  set.seed(8)
  a <- c(0, 0, 1, 3)
  b <- c(0, 0.5, 2, 7, 11)
  orth <- function(n) qr.Q(qr(matrix(rnorm(n * n), n)))
  Ua <- orth(4)
  Ub <- orth(5)
  A <- Ua %*% diag(a) %*% t(Ua)
  B <- Ub %*% diag(b) %*% t(Ub)
  Q <- orth(20)
  S1 <- t(Q) %*% kronecker(A, diag(5)) %*% Q
  S2 <- t(Q) %*% kronecker(diag(4), B) %*% Q
  blocks <- list(list(start = 0L, size = 20L, S = list((S1 + t(S1)) / 2, (S2 + t(S2)) / 2),
                      rho = c(0L, 1L), lambda = c(1, 1)))
  exact <- function(rho) {
    pairs <- expand.grid(a = a, b = b)
    pairs <- pairs[!(pairs$a == 0 & pairs$b == 0), ]
    # log(exp(rho1) a + exp(rho2) b) without overflow
    la <- ifelse(pairs$a > 0, rho[1] + log(pairs$a), -Inf)
    lb <- ifelse(pairs$b > 0, rho[2] + log(pairs$b), -Inf)
    top <- pmax(la, lb)
    v <- top + log(exp(la - top) + exp(lb - top))
    wa <- exp(la - v)
    c(value = sum(v), g1 = sum(wa), g2 = sum(1 - wa))
  }
  for (rho in list(c(0, 0), c(25, -25), c(-30, 10), c(12, 12.5), c(-40, -38), c(300, -300))) {
    got <- smoothing_log_pdet_cpp(blocks, 2L, rho)
    want <- exact(rho)
    expect_equal(got$value, unname(want["value"]), tolerance = 1e-9,
                 label = paste("value at", paste(rho, collapse = ", ")))
    expect_equal(got$gradient, unname(want[c("g1", "g2")]), tolerance = 1e-6,
                 label = paste("gradient at", paste(rho, collapse = ", ")))
    expect_identical(got$rank, 18L)
  }
  # One penalty: rank * rho plus a constant, exactly.
  one <- list(list(start = 0L, size = 20L, S = list(blocks[[1]]$S[[2]]), rho = 0L, lambda = 1))
  v0 <- smoothing_log_pdet_cpp(one, 1L, 0)$value
  expect_equal(smoothing_log_pdet_cpp(one, 1L, 7.5)$value, v0 + 16 * 7.5, tolerance = 1e-12)
  expect_equal(v0, sum(log(rep(b[-1], each = 4))), tolerance = 1e-10)
  # A smoothing parameter whose exponential overflows gives no value.
  expect_true(is.na(smoothing_log_pdet_cpp(blocks, 2L, c(800, 0))$value))
})

# Gaussian additive models whose marginal posterior of (rho, log phi) is
# known in closed form once the coefficients are integrated out.
exact_gaussian_fit <- function(two) {
  set.seed(if (two) 12 else 11)
  n <- 150
  d <- data.frame(x0 = runif(n), x1 = runif(n))
  d$y <- sin(2 * pi * d$x0) + if (two) 0.5 * d$x1 else 0
  d$y <- d$y + rnorm(n, sd = 0.4)
  if (two) {
    mgcv::gam(y ~ s(x0, k = 8) + s(x1, k = 8), data = d, method = "REML")
  } else {
    mgcv::gam(y ~ s(x0, k = 10), data = d, method = "REML")
  }
}

# log p(rho, u | y) up to a constant with the default priors, from the fit
# alone: beta integrated analytically, everything by dense algebra.
exact_log_marginal <- function(fit) {
  X <- stats::predict(fit, type = "lpmatrix")
  y <- fit$y
  n <- nrow(X)
  p <- ncol(X)
  s_y <- stats::sd(y)
  pens <- lapply(fit$smooth, function(sm) {
    S <- matrix(0, p, p)
    idx <- sm$first.para:sm$last.para
    S[idx, idx] <- sm$S[[1]]
    e <- eigen(sm$S[[1]], symmetric = TRUE)
    pos <- e$values > max(e$values) * 1e-9
    Splus <- e$vectors[, pos] %*% (t(e$vectors[, pos]) / e$values[pos])
    list(S = S, rank = sum(pos),
         log_k = 0.5 * log(sum(Splus * crossprod(X[, idx])) / n))
  })
  r <- sum(vapply(pens, `[[`, numeric(1), "rank"))
  A <- crossprod(X)
  b <- drop(crossprod(X, y))
  yy <- sum(y^2)
  half_t <- function(x, s) log(2) + dt(x / s, 3, log = TRUE) - log(s)
  function(rho, u) {
    S <- Reduce(`+`, Map(function(pn, l) exp(l) * pn$S, pens, rho))
    ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
    M <- chol(A + S)
    fit_b <- backsolve(M, forwardsolve(t(M), b))
    prior <- sum(vapply(seq_along(pens), function(j) {
      sd_f <- exp((u - rho[j]) / 2 + pens[[j]]$log_k)
      half_t(sd_f, s_y) + log(sd_f / 2)
    }, numeric(1)))
    -(n + r - p) / 2 * u + 0.5 * sum(log(ev[seq_len(r)])) - sum(log(diag(M))) -
      (yy - sum(b * fit_b)) / (2 * exp(u)) + prior + half_t(exp(u / 2), s_y) + u / 2 - log(2)
  }
}

# The reference marginal CDF of each rho on a grid, integrating u.
grid_marginals <- function(fit, lm, rho_grid, u_grid) {
  m <- length(fit$sp)
  pts <- as.matrix(do.call(expand.grid, c(rep(list(rho_grid), m), list(u_grid))))
  lv <- apply(pts, 1L, function(z) lm(z[seq_len(m)], z[m + 1L]))
  w <- exp(lv - max(lv))
  lapply(seq_len(m), function(j) {
    mass <- tapply(w, pts[, j], sum)
    # the CDF at a grid point holds half of that point's mass
    stats::approxfun(as.numeric(names(mass)), (cumsum(mass) - mass / 2) / sum(mass), rule = 2)
  })
}

test_that("sampled smoothing parameters follow their exact marginal posterior (one and two of them)", {
  # The default moves; the walk of (rho, log phi) with the independence
  # proposal made nearly useless by a tiny width, so that the walk carries
  # the chain; the walk of rho given the coefficients instead of it.
  cases <- list(list(two = FALSE), list(two = TRUE),
                list(two = TRUE, what = "walk", df = 1e6, width = 1e-4),
                list(two = TRUE, what = "rho walk", rho = 1, rw_scale = 0))
  for (cs in cases) {
    two <- cs$two
    fit <- exact_gaussian_fit(two)
    m <- length(fit$sp)
    set.seed(3)
    old <- options(morvane.smoothing_rho_walk = cs$rho, morvane.smoothing_width = cs$width)
    r <- mh_gam(fit, smoothing = "sampled", n_draws = 3000, chains = 2, progress = FALSE,
                df = cs$df, rw_scale = if (is.null(cs$rw_scale)) "auto" else cs$rw_scale)
    options(old)
    rho_cols <- names(fit$sp)
    expect_identical(colnames(r$draws), c(names(coef(fit)), rho_cols, "sigma"))
    lo <- min(r$draws[, rho_cols]) - 1
    hi <- max(r$draws[, rho_cols]) + 1
    u <- log(r$draws[, "sigma"]^2)
    cdfs <- grid_marginals(fit, exact_log_marginal(fit),
                           seq(lo, hi, length.out = if (two) 70 else 400),
                           seq(min(u) - 0.3, max(u) + 0.3, length.out = if (two) 30 else 60))
    ess <- mixing_diagnostics(r)[rho_cols, "ess_bulk"]
    expect_gt(min(ess), 300)
    for (j in seq_len(m)) {
      for (q in c(0.05, 0.25, 0.5, 0.75, 0.95)) {
        at <- stats::quantile(r$draws[, rho_cols[j]], q, names = FALSE)
        expect_lt(abs(cdfs[[j]](at) - q), 4 * sqrt(q * (1 - q) / ess[j]) + 0.01,
                  label = sprintf("%d smoothing parameter(s)%s, %s at quantile %.2f", m,
                                  if (is.null(cs$what)) "" else paste0(" (", cs$what, ")"),
                                  rho_cols[j], q))
      }
    }
  }
})

test_that("a tight prior at mgcv's estimates gives the fixed-smoothing posterior", {
  fit <- exact_gaussian_fit(TRUE)
  prior <- smoothing_prior("normal", mean = log(fit$sp), sd = 1e-4,
                           scale_mean = log(fit$sig2), scale_sd = 1e-4)
  set.seed(9)
  r <- mh_gam(fit, smoothing = "sampled", sp_prior = prior, n_draws = 3000, chains = 2,
              progress = FALSE)
  b <- r$draws[, names(coef(fit))]
  # The fixed posterior of a gaussian fit is exactly N(coef, Vp).
  sd_fixed <- sqrt(diag(fit$Vp))
  ess <- mixing_diagnostics(r)[names(coef(fit)), "ess_bulk"]
  expect_true(all(abs(colMeans(b) - coef(fit)) < 5 * sd_fixed / sqrt(ess)))
  expect_true(all(abs(apply(b, 2, sd) / sd_fixed - 1) < 0.1))
  expect_equal(unname(colMeans(r$draws[, names(fit$sp)])), unname(log(fit$sp)),
               tolerance = 1e-3)

  # A poisson fit against today's fixed-smoothing chain.
  d <- gam_data(n = 200)
  pfit <- mgcv::gam(yp ~ s(x0) + s(x1) + offset(off), family = poisson, data = d,
                    method = "REML")
  set.seed(2)
  fixed <- mh_gam(pfit, n_draws = 3000, chains = 2, progress = FALSE)
  set.seed(2)
  tight <- mh_gam(pfit, smoothing = "sampled", n_draws = 3000, chains = 2, progress = FALSE,
                  sp_prior = smoothing_prior("normal", mean = log(pfit$sp), sd = 1e-4))
  cf <- names(coef(pfit))
  sd_f <- apply(fixed$draws, 2, sd)
  expect_true(all(abs(colMeans(tight$draws[, cf]) - colMeans(fixed$draws)) < 0.15 * sd_f))
  expect_true(all(abs(apply(tight$draws[, cf], 2, sd) / sd_f - 1) < 0.15))
})

test_that("the linear predictor's posterior sds are at least Vp's and close to Vc's", {
  fit <- exact_gaussian_fit(TRUE)
  set.seed(5)
  r <- mh_gam(fit, smoothing = "sampled", n_draws = 2000, chains = 2, progress = FALSE)
  X <- stats::predict(fit, type = "lpmatrix")
  eta <- coef_draws(r) %*% t(X)
  sd_sampled <- apply(eta, 2, sd)
  sd_of <- function(V) sqrt(rowSums((X %*% V) * X))
  # a few per cent of Monte Carlo error in each sd
  expect_gt(min(sd_sampled / sd_of(fit$Vp)), 0.95)
  expect_gt(mean(sd_sampled / sd_of(fit$Vp)), 1.02)
  expect_lt(abs(mean(sd_sampled / sd_of(fit$Vc)) - 1), 0.15)
})

test_that("sampled draws are reproducible and the same in segments and in forked chains", {
  d <- gam_data(n = 150)
  fit <- mgcv::gam(yp ~ s(x0) + te(x1, x2, k = c(4, 4)) + offset(off), family = poisson,
                   data = d, method = "REML")
  run <- function(...) {
    set.seed(17)
    # every move of the chain on
    withr::with_options(list(morvane.smoothing_rho_walk = 1), mh_gam(
      fit, smoothing = "sampled", n_draws = 300, chains = 2, progress = FALSE, ...)$draws)
  }
  one <- run()
  expect_false(anyDuplicated(one[, "te(x1,x2)1"]) > 150)
  expect_identical(run(), one)
  withr::with_options(list(morvane.segment_iterations = 37), expect_identical(run(), one))
  skip_on_os("windows")
  withr::with_options(list(morvane.parallel_seconds = 0, morvane.segment_iterations = 50),
                      expect_identical(run(cores = 2), one))
  expect_identical(without_openmp_warning(run(threads = 2)), one)
})

test_that("every smooth class mh_gam() samples also samples with its smoothing parameters", {
  d <- gam_data(n = 150)
  cases <- gam_cases(d)
  cases <- cases[!vapply(cases, function(cs) isTRUE(cs$refused), logical(1))]
  for (nm in names(cases)) {
    fit <- suppressWarnings(cases[[nm]]$fit())
    set.seed(1)
    r <- tryCatch(suppressWarnings(
      mh_gam(fit, smoothing = "sampled", n_draws = 200, chains = 1, progress = FALSE)),
      error = function(e) e)
    if (length(fit$sp) == 0L) {
      expect_s3_class(r, "error")
      expect_match(conditionMessage(r), "no estimated smoothing parameter", label = nm)
      next
    }
    expect_s3_class(r, "morvane_mh")
    expect_true(all(is.finite(r$draws)), label = nm)
    expect_identical(colnames(r$draws)[seq_along(coef(fit))], names(coef(fit)))
    expect_identical(length(r$sp_names), length(fit$sp))
    expect_true(all(setdiff(names(fit$sp), names(coef(fit))) %in% r$sp_names), label = nm)
    expect_identical(colnames(r$draws)[length(coef(fit)) + seq_along(fit$sp)], r$sp_names)
    expect_gt(r$accept + r$rw_accept, 0)
  }
})

test_that("fixed smoothing parameters stay fixed and linked ones are sampled once", {
  d <- gam_data(n = 150)
  fit <- mgcv::gam(yg ~ s(x0) + s(x1, sp = 0.5) + s(x2, fx = TRUE, k = 5), data = d,
                   method = "REML")
  fb <- fit_blocks(fit)
  expect_identical(fb$m, 1L)
  expect_identical(lapply(fb$blocks, `[[`, "rho"), list(0L, -1L))
  expect_identical(fb$blocks[[2]]$lambda, 0.5)
  linked <- mgcv::gam(yg ~ s(x0, id = 1) + s(x1, id = 1), data = d, method = "REML")
  fb <- fit_blocks(linked)
  expect_identical(vapply(fb$blocks, `[[`, integer(1), "rho"), c(0L, 0L))
  set.seed(1)
  r <- mh_gam(fit, smoothing = "sampled", n_draws = 100, chains = 1, progress = FALSE)
  expect_identical(setdiff(colnames(r$draws), names(coef(fit))), c("s(x0)", "sigma"))
})

test_that("the methods use the joint draws", {
  d <- gam_data(n = 150)
  fit <- mgcv::gam(yg ~ s(x0) + s(x1), data = d, method = "REML")
  set.seed(1)
  r <- mh_gam(fit, smoothing = "sampled", n_draws = 200, chains = 2, progress = FALSE)
  cf <- names(coef(fit))
  expect_identical(colnames(coef_draws(r)), cf)
  expect_identical(sort(aux_names(r)), sort(c("sigma", names(fit$sp))))
  eta <- predict(r)
  expect_identical(dim(eta), c(400L, nrow(d)))
  expect_equal(eta[7, ], drop(mh_gam_inputs(fit)$X %*% r$draws[7, cf]), tolerance = 1e-12)
  ll <- rstantools::log_lik(r)
  sig <- r$draws[7, "sigma"]
  expect_true(any(abs(ll[7, ] - dnorm(fit$y, eta[7, ], sqrt(fit$sig2), log = TRUE)) > 1e-6))
  expect_equal(unname(ll[7, 3]), dnorm(fit$y[3], eta[7, 3], sig, log = TRUE), tolerance = 1e-10)
  out <- capture.output(print(r))
  expect_true(any(grepl("sigma^2 (posterior mean)", out, fixed = TRUE)))
  s <- summary(r)
  expect_true(all(c(names(fit$sp), "sigma") %in% rownames(s$table)))
})

test_that("mh_gam() checks the smoothing arguments", {
  d <- gam_data(n = 100)
  fit <- mgcv::gam(yg ~ s(x0), data = d, method = "REML")
  expect_error(mh_gam(fit, smoothing = "full"), "`smoothing` must be \"fixed\" or \"sampled\"")
  expect_error(mh_gam(fit, smoothing = "sampled", sp_prior = list(type = "sd")),
               "`sp_prior` must be made by smoothing_prior()", fixed = TRUE)
  expect_error(smoothing_prior("normal"), "`mean` must be finite numbers")
  expect_error(smoothing_prior(df = -1), "`df` must be positive")
  expect_error(mh_gam(fit, smoothing = "sampled",
                      sp_prior = smoothing_prior("normal", mean = c(0, 1), sd = 1)),
               "gives 2 means for 1 smoothing parameters")
  flat <- mgcv::gam(yg ~ x0, data = d)
  expect_error(mh_gam(flat, smoothing = "sampled"), "no estimated smoothing parameter")
})

test_that("mgcv's families with parameters sample their smoothing parameters, the parameters held at the fit's", {
  # tw()'s functions find mgcv's on the search path
  suppressPackageStartupMessages(library(mgcv))
  set.seed(11)
  n <- 250
  d <- data.frame(x = runif(n), z = runif(n))
  eta <- 0.4 + sin(2 * pi * d$x)
  mu <- plogis(eta - 0.4)
  ys <- list(tw = mgcv::rTweedie(exp(eta), p = 1.4, phi = 1.1),
             betar = rbeta(n, mu * 9, (1 - mu) * 9),
             scat = eta + 0.6 * rt(n, 4),
             ziP = ifelse(runif(n) < 0.3, 0, rpois(n, exp(eta))),
             ocat = findInterval(eta + rlogis(n), c(0, 1, 2)) + 1)
  families <- list(tw = mgcv::tw(), betar = mgcv::betar(), scat = mgcv::scat(),
                   ziP = mgcv::ziP(), ocat = mgcv::ocat(R = 4))
  for (nm in names(families)) {
    d$y <- ys[[nm]]
    fit <- mgcv::gam(y ~ s(x, k = 8) + s(z, k = 5), family = families[[nm]], data = d,
                     method = "REML")
    run <- function(n_draws = 200, ...) {
      set.seed(4)
      suppressWarnings(mh_gam(fit, smoothing = "sampled", n_draws = n_draws, chains = 2,
                              progress = FALSE, ...))
    }
    r <- run()
    expect_identical(run()$draws, r$draws, label = nm)
    expect_true(all(is.finite(r$draws)), label = nm)
    expect_gt(sd(r$draws[, "s(x)"]), 0.05)
    ll <- rstantools::log_lik(r)
    expect_true(all(is.finite(ll)), label = nm)
    # With the smoothing parameters held at mgcv's by a tight prior, the
    # coefficients' posterior is the fixed-smoothing one (the family's
    # parameters and the Tweedie scale as mh_gam() fixes them).
    set.seed(2)
    fixed <- suppressWarnings(mh_gam(fit, n_draws = 3000, chains = 2, progress = FALSE))
    tight <- run(n_draws = 3000, sp_prior = smoothing_prior("normal", mean = log(fit$sp),
                                                              sd = 1e-4))
    cf <- names(coef(fit))
    sd_f <- apply(fixed$draws, 2, sd)
    expect_lt(max(abs(colMeans(tight$draws[, cf]) - colMeans(fixed$draws)) / sd_f), 0.15,
              label = nm)
    expect_lt(max(abs(apply(tight$draws[, cf], 2, sd) / sd_f - 1)), 0.15, label = nm)
    expect_identical(tight$settings$scale, mh_gam_inputs(fit)$scale, label = nm)
  }
})
