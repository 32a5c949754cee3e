# Fixtures for the tests of the exported front end: a small penalised poisson
# regression with its posterior mode and curvature, found in plain R.

fe_poisson_model <- function(n = 60, seed = 11) {
  set.seed(seed)
  X <- cbind("(Intercept)" = 1, x1 = rnorm(n), x2 = runif(n, -1, 1))
  offset <- log(runif(n, 0.5, 1.5))
  weights <- rep(c(1, 2, 0.5), length.out = n)
  y <- rpois(n, exp(drop(X %*% c(0.3, 0.5, -0.4)) + offset))
  S <- diag(c(0, 0.5, 0.5))
  neg_lp <- function(b) {
    eta <- drop(X %*% b) + offset
    -sum(weights * (y * eta - exp(eta))) + sum(b * (S %*% b)) / 2
  }
  fit <- optim(c(0, 0, 0), neg_lp, method = "BFGS", hessian = TRUE)
  list(X = X, y = y, weights = weights, offset = offset, S = S,
       mode = stats::setNames(fit$par, colnames(X)), V = solve(fit$hessian))
}

# The caller's generator state, to check what a call leaves behind.
fe_rng_state <- function() {
  list(kind = RNGkind(), seed = get(".Random.seed", envir = globalenv()))
}

# Evaluates expr without the warning that a build without OpenMP gives for
# threads > 1: such a build must give the same draws all the same.
without_openmp_warning <- function(expr) {
  withCallingHandlers(expr, morvane_threads_warning = function(w) {
    if (grepl("no OpenMP", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
  })
}
