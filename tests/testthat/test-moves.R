# The Hamiltonian move: its gradient, that it leaves exact posteriors
# invariant and agrees with the t sampler, that its draws depend on nothing
# but the seed, and the pilot's choice between it and the t.

ns <- asNamespace("morvane")

# A conjugate normal model: gaussian likelihood with known scale and a
# normal prior of precision S / scale, whose posterior is N(m, Sigma).
conjugate_normal <- function(n = 30, p = 3, scale = 0.7, seed = 5) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  y <- drop(X %*% seq(0.5, -0.5, length.out = p)) + rnorm(n, 0, sqrt(scale))
  S <- diag(2, p)
  S[1, 2] <- S[2, 1] <- 0.5
  precision <- (crossprod(X) + S) / scale
  Sigma <- solve(precision)
  list(X = X, y = y, S = S, scale = scale, Sigma = Sigma,
       m = drop(Sigma %*% crossprod(X, y) / scale))
}

hmc_run <- function(d, R, start, n_draws, step, steps, threads = 1L, burnin = 0L,
                    family = "gaussian", theta = 1) {
  n <- nrow(d$X)
  ns$sampling_hmc_cpp(d$X, d$S, R, start, d$y, rep(1, n), rep(0, n), family, d$scale, theta,
                      as.integer(n_draws), as.integer(burnin), step, as.integer(steps),
                      as.integer(threads))
}

test_that("the gradient is the log posterior's derivative for every family, on any threads", {
  set.seed(3)
  n <- 60
  X <- cbind(1, matrix(rnorm(n * 3), n))
  # Not symmetric: the penalty's gradient is (S + S') beta / 2.
  S <- diag(0.4, 4)
  S[1, 3] <- 0.3
  beta <- c(0.3, -0.2, 0.1, 0.05)
  mu <- exp(drop(X %*% beta))
  cases <- list(
    list(family = "gaussian", y = rnorm(n, log(mu)), scale = 1.3, theta = 1),
    list(family = "poisson", y = rpois(n, mu), scale = 1, theta = 1),
    list(family = "binomial", y = rbinom(n, 1, plogis(log(mu))), scale = 1, theta = 1),
    list(family = "gamma", y = rgamma(n, 2, 2 / mu), scale = 0.5, theta = 1),
    list(family = "nb", y = rnbinom(n, size = 3, mu = mu), scale = 1, theta = 3))
  w <- runif(n, 0.5, 2)
  off <- rnorm(n, 0, 0.1)
  for (cs in cases) {
    f <- function(b, threads = 1L) {
      ns$sampling_log_posterior_gradient_cpp(X, S, b, cs$y, w, off, cs$family, cs$scale,
                                             cs$theta, threads)
    }
    got <- f(beta)
    fd <- vapply(seq_along(beta), function(j) {
      h <- replace(numeric(4), j, 1e-6)
      (f(beta + h)$value - f(beta - h)$value) / 2e-6
    }, numeric(1))
    expect_equal(got$gradient, fd, tolerance = 1e-6, info = cs$family)
    # The same log posterior as the t sampler's evaluator, to rounding.
    ref <- ns$sampling_log_posterior_batch_cpp(X, S, matrix(beta), cs$y, w, off, cs$family,
                                               cs$scale, cs$theta, 1L)
    expect_equal(got$value, ref, tolerance = 1e-12, info = cs$family)
    expect_identical(f(beta, threads = 3L), got, info = cs$family)
  }
  # Where the log posterior is not finite it is -Inf, never NaN.
  cs <- cases[[2]]
  bad <- f(c(800, 0, 0, 0))
  expect_identical(bad$value, -Inf)
})

test_that("Hamiltonian moves leave an exact normal posterior invariant", {
  d <- conjugate_normal()
  # Many short chains started at exact draws from the posterior must still
  # be exact draws after a few moves, even with a preconditioner that is
  # wrong (V twice too wide, rotated) and a step large enough that a
  # third of the trajectories are rejected: the test of the acceptance
  # ratio, which a wrong ratio fails at once.
  R <- chol(2 * d$Sigma + 0.3 * diag(diag(d$Sigma)))
  Rs <- chol(d$Sigma)
  set.seed(11)
  chains <- 1500
  ends <- matrix(0, chains, 3)
  acc <- numeric(chains)
  for (k in seq_len(chains)) {
    start <- d$m + drop(crossprod(Rs, rnorm(3)))
    r <- hmc_run(d, R, start, 1, step = 0.9, steps = 3, burnin = 2)
    ends[k, ] <- r$bs[1, ]
    acc[k] <- r$accept
  }
  expect_gt(mean(acc), 0.2)
  expect_lt(mean(acc), 0.95)
  # Standardised by the exact posterior, the ends are independent standard
  # normals: their mean, variances and correlations.
  z <- t(solve(t(Rs), t(ends) - d$m))
  expect_lt(max(abs(colMeans(z))) * sqrt(chains), 3.5)
  expect_lt(max(abs(apply(z, 2, var) - 1)) / sqrt(2 / chains), 3.5)
  cz <- cor(z)
  expect_lt(max(abs(cz[upper.tri(cz)])) * sqrt(chains), 3.5)

  # One long chain: the posterior mean and covariance, within Monte Carlo
  # error (the chain is close to independent draws).
  set.seed(12)
  r <- hmc_run(d, chol(d$Sigma), d$m + drop(crossprod(Rs, rnorm(3))), 6000, 0.7, 2)
  expect_lt(max(abs(colMeans(r$bs) - d$m) / sqrt(diag(d$Sigma))), 0.1)
  expect_equal(cov(r$bs), d$Sigma, tolerance = 0.1)
})

test_that("the Hamiltonian move and the t sampler agree on a small poisson posterior", {
  withr::local_options(morvane.warn_mixing = FALSE)
  set.seed(21)
  n <- 80
  X <- cbind(1, rnorm(n), rbinom(n, 1, 0.4))
  y <- rpois(n, exp(0.2 + 0.5 * X[, 2] - 0.4 * X[, 3]))
  set.seed(22)
  h <- mh_sample(X, y, "poisson", n_draws = 3000, move = "hmc")
  set.seed(22)
  t <- mh_sample(X, y, "poisson", n_draws = 3000, move = "t")
  expect_identical(h$settings$move, "hmc")
  expect_identical(t$settings$move, "t")
  expect_true(all(is.na(h$rw_accept)))
  se <- sqrt(h$diagnostics[, "mcse_mean"]^2 + t$diagnostics[, "mcse_mean"]^2)
  expect_lt(max(abs(colMeans(h$draws) - colMeans(t$draws)) / se), 4)
  expect_equal(apply(h$draws, 2, sd), apply(t$draws, 2, sd), tolerance = 0.1)
  expect_lt(max(h$diagnostics[, "rhat"]), 1.02)
})

test_that("Hamiltonian draws depend on the seed only: threads, batch, segments and cores", {
  withr::local_options(morvane.warn_mixing = FALSE)
  set.seed(31)
  n <- 300
  X <- cbind(1, matrix(rnorm(n * 5), n))
  y <- rbinom(n, 1, plogis(drop(X %*% c(-0.3, 0.4, 0, 0.2, -0.5, 0.1))))
  run <- function(...) {
    set.seed(32)
    r <- mh_sample(X, y, "binomial", n_draws = 150, burnin = 30, chains = 2, move = "hmc",
                   ...)
    r[c("draws", "accept", "tuning")][-3L]
  }
  one <- run()
  expect_identical(without_openmp_warning(run(threads = 3L)), one)
  withr::with_options(list(morvane.batch = 1L), expect_identical(run(), one))
  withr::with_options(list(morvane.segment_iterations = 7),
                      expect_identical(without_openmp_warning(run(threads = 2L)), one))
  skip_on_os("windows")
  # Forked workers even for a run this short.
  withr::with_options(list(morvane.parallel_seconds = 0, morvane.segment_iterations = 40),
                      expect_identical(run(cores = 2L), one))
  # And the whole run, pilot included, from set.seed().
  set.seed(32)
  again <- mh_sample(X, y, "binomial", n_draws = 150, burnin = 30, chains = 2, move = "hmc")
  set.seed(32)
  twice <- mh_sample(X, y, "binomial", n_draws = 150, burnin = 30, chains = 2, move = "hmc")
  expect_identical(twice$draws, again$draws)
  untimed <- function(tn) tn[setdiff(names(tn), c("seconds", "hmc_seconds"))]
  expect_identical(untimed(twice$tuning), untimed(again$tuning))
})

test_that("the pilot keeps the t for a small normal posterior and moves a large random effect", {
  withr::local_options(morvane.warn_mixing = FALSE)
  set.seed(41)
  X <- cbind(1, matrix(rnorm(200 * 9), 200))
  y <- drop(X %*% rnorm(10)) + rnorm(200)
  set.seed(42)
  small <- mh_sample(X, y, "gaussian", scale = 1, n_draws = 100)
  expect_identical(small$settings$move, "t")
  expect_identical(small$tuning$move, "t")
  expect_null(small$tuning$step)

  # A poisson random intercept with 300 levels of 4 rows each: the
  # Laplace approximation is poor in every level's coordinate, and the t's
  # efficiency collapses over 300 of them.
  levels <- 300
  g <- rep(seq_len(levels), each = 4)
  Z <- outer(g, seq_len(levels), "==") * 1
  XZ <- cbind(1, Z)
  yz <- rpois(length(g), exp(-0.5 + rnorm(levels, 0, 0.7)[g]))
  S <- diag(c(0, rep(1 / 0.7^2, levels)))
  set.seed(43)
  # The t fits poorly here, but the move that replaces it does not: no
  # tuning warning.
  tuning_warnings <- 0
  big <- withCallingHandlers(
    mh_sample(XZ, yz, "poisson", S = S, n_draws = 200, burnin = 50, chains = 2),
    morvane_tuning_warning = function(w) tuning_warnings <<- tuning_warnings + 1)
  expect_identical(tuning_warnings, 0)
  expect_identical(big$settings$move, "hmc")
  expect_lt(big$tuning$ess, 0.1)
  expect_gt(big$tuning$steps, 1)
  expect_gt(mean(big$accept), 0.5)
  # The first chain starts where the pilot ended, not at the mode.
  expect_false(isTRUE(all.equal(unname(big$draws[1, ]), unname(big$proposal$mode))))
  expect_output(print(big), "Hamiltonian moves")
})

test_that("a chain started at the mode moves from its first Hamiltonian iterations", {
  withr::local_options(morvane.warn_mixing = FALSE)
  # From the mode the leapfrog's energy errors add up over 200 coordinates
  # in phase, and the tuned step alone would reject nearly every
  # trajectory for hundreds of iterations.
  set.seed(51)
  p <- 200L
  n <- 400L
  X <- matrix(rnorm(n * p), n)
  y <- drop(X %*% rnorm(p, 0, 0.1)) + rnorm(n)
  mode <- drop(solve(crossprod(X), crossprod(X, y)))
  set.seed(52)
  r <- mh_sample(X, y, "gaussian", scale = 1, start = mode, move = "hmc", n_draws = 30,
                 burnin = 0, chains = 1)
  expect_gt(r$accept, 0.5)
  expect_gt(length(unique(r$draws[, 1])), 15)
})

test_that("a bad move is refused, and the Hamiltonian routine checks its controls", {
  X <- cbind(1, rnorm(10))
  y <- rpois(10, 2)
  expect_error(mh_sample(X, y, "poisson", move = "nuts"), "`move` must be one of")
  expect_error(mh_sample(X, y, "poisson", move = NA), "`move` must be one of")
  expect_error(mh_sample(X, rnorm(10), "gaussian", move = "hmc"), "needs a fixed `scale`")
  d <- list(X = X, y = y, S = diag(0, 2), scale = 1)
  R <- diag(2)
  for (bad in list(list(step = 0, steps = 3), list(step = NaN, steps = 3),
                   list(step = Inf, steps = 3), list(step = 0.5, steps = 0),
                   list(step = 0.5, steps = 1001))) {
    expect_error(hmc_run(d, R, c(0, 0), 5, bad$step, bad$steps, family = "poisson"),
                 "Invalid compiled sampler inputs.", fixed = TRUE, info = format(bad))
  }
  expect_error(hmc_run(d, diag(3), c(0, 0), 5, 0.5, 2, family = "poisson"),
               "Invalid compiled sampler inputs.", fixed = TRUE)
  expect_error(hmc_run(d, R, c(0, 0), 5, 0.5, 2, family = "poisson", threads = 0L),
               "Invalid compiled sampler inputs.", fixed = TRUE)
  expect_error(hmc_run(d, R, c(800, 0), 5, 0.5, 2, family = "poisson"),
               "Non-finite posterior at the initial coefficients.", fixed = TRUE)
})

test_that("an interrupt stops a long Hamiltonian run, and R and the routine carry on", {
  skip_without_signals()
  d <- conjugate_normal()
  R <- chol(d$Sigma)
  # Minutes of trajectories if the interrupt were never seen.
  outcome <- run_with_interrupt(function() hmc_run(d, R, d$m, 1e6, 0.01, 1000))
  expect_identical(outcome, "interrupted")
  set.seed(1)
  r <- hmc_run(d, R, d$m, 20, 0.5, 3)
  expect_identical(dim(r$bs), c(20L, 3L))
})
