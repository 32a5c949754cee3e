# Small seeded data sets for the sampler tests, one per built-in family,
# with a t proposal centred near the mode and scaled by an approximate
# posterior covariance, so that a short chain both accepts and rejects.
sampler_fixture <- function(family = "gaussian", n = 15, p = 3, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(round(rnorm(n * (p - 1)), 2), n, p - 1))
  beta <- c(0.4, seq(-0.5, 0.5, length.out = p - 1))[seq_len(p)]
  offset <- round(runif(n, -0.2, 0.2), 2)
  weights <- sample(c(0.5, 1, 2), n, replace = TRUE)
  mu_link <- drop(X %*% beta) + offset
  scale <- 1
  theta <- 1
  y <- switch(family,
    gaussian = { scale <- 0.8; mu_link + rnorm(n, sd = sqrt(scale)) },
    poisson = rpois(n, exp(mu_link)),
    binomial = rbinom(n, 1, plogis(mu_link)),
    gamma = { scale <- 0.5; rgamma(n, shape = 1 / scale, rate = 1 / (scale * exp(mu_link))) },
    nb = { theta <- 3; rnbinom(n, size = theta, mu = exp(mu_link)) }
  )
  mu <- switch(family, gaussian = rep(1, n), poisson = exp(mu_link),
               binomial = plogis(mu_link) * (1 - plogis(mu_link)), gamma = rep(1, n),
               nb = exp(mu_link) * theta / (theta + exp(mu_link)))
  S <- diag(c(0, rep(0.5, p - 1)), p)
  H <- (crossprod(X * sqrt(weights * mu)) + S) / scale
  list(X = X, S = S, y = y, weights = weights, offset = offset, family = family,
       scale = scale, theta = theta, beta_mode = beta, R = chol(1.3 * solve(H)),
       beta_start = beta + 0.1)
}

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
