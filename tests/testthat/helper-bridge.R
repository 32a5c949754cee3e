# Helpers for the tests of the .Call bridge: valid argument lists of each
# routine, and checks of the conditions the bridge raises.

# A valid call of the likelihood evaluator on a small poisson fixture.
bridge_args <- function() {
  fx <- likelihood_fixture("poisson", seed = 31, n = 5, p = 2)
  list(X = fx$X, beta = fx$beta, y = fx$y, weights = fx$weights, offset = fx$offset,
       family = "poisson", scale = 1, theta = 1, gradient = TRUE)
}
call_with <- function(...) likelihood_routine(with_args(bridge_args(), ...))

# A valid two-coefficient problem for the two samplers; only the bridge's
# handling of their arguments is checked with it.
sampler_args <- function() {
  X <- cbind(1, c(-1, 0, 1, 2, -2))
  c(list(X = X, S = diag(2), beta_mode = c(0, 0), R = diag(0.5, 2), beta_start = c(0, 0),
         y = c(1, 2, 0, 3, -1), weights = rep(1, 5), offset = rep(0, 5), family = "gaussian",
         scale = 1, theta = 1),
    chain_controls(n_draws = 10L, df = 5, rw_scale = 0.5))
}
family_sampler_args <- function() {
  c(list(S = diag(2), beta_mode = c(0, 0), R = diag(0.5, 2), beta_start = c(0, 0), scale = 1),
    chain_controls(n_draws = 10L, df = 5, rw_scale = 0.5),
    list(loglik_fn = function(b) -sum(b^2)))
}
run_sampler <- function(...) builtin_routine(with_args(sampler_args(), ...))
run_blocked_sampler <- function(...) {
  blocked_routine(with_args(c(sampler_args(), threads = 2L, batch = 4L), ...))
}
run_family_sampler <- function(...) callback_routine(with_args(family_sampler_args(), ...))

# The condition an expression signals, or NULL when it succeeds.
caught_error <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

expect_cpp_error <- function(expr, message, class = "Rcpp::not_compatible") {
  err <- caught_error(expr)
  expect_false(is.null(err), info = message)
  expect_identical(conditionMessage(err), message)
  expect_identical(class(err), c(class, "C++Error", "error", "condition"), info = message)
}
