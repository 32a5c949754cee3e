# The compiled samplers run on a sampler_fixture() (helper-models.R): with
# the usual controls, blocked, and by the reference chain in plain R.

# The built-in sampler's arguments for a fixture, with the usual controls.
builtin_args <- function(fx) {
  c(fx[c("X", "S", "beta_mode", "R", "beta_start", "y", "weights", "offset", "family",
         "scale", "theta")],
    chain_controls())
}

# The built-in sampler on a fixture; any routine argument (a chain control,
# beta_start, R, scale, ...) can be replaced through `...`.
run_builtin <- function(fx, ...) builtin_routine(with_args(builtin_args(fx), ...))

# The blocked sampler on a fixture, on `threads` threads with batches of
# `batch` iterations.
run_blocked <- function(fx, threads = 1L, batch = 1L, ...) {
  blocked_routine(with_args(builtin_args(fx), threads = threads, batch = batch, ...))
}

# The reference chain on the same fixture and controls.
run_reference <- function(fx, n_draws = 20, burnin = 0, thin = 1, df = 4, rw_scale = 0,
                          beta_start = fx$beta_start, R = fx$R, scale = fx$scale) {
  lp <- reference_log_posterior(fx$X, fx$S, fx$y, fx$weights, fx$offset, fx$family, scale,
                                fx$theta)
  reference_chain(lp, fx$beta_mode, R, beta_start, n_draws, burnin, thin, df, rw_scale)
}

# Runs f() from the given seed and returns its value with the generator
# state it leaves behind.
with_seed_state <- function(seed, f) {
  set.seed(seed)
  value <- f()
  list(value = value, seed = get(".Random.seed", envir = globalenv()))
}
