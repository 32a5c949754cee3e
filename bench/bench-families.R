# The cost of mgcv's families against the poisson at n = 10^5 rows and
# p = 20 coefficients on one thread: the time of the chain's pass over the
# data (the log posterior of a batch of proposals, what every iteration
# pays) and of a short chain of mh_sample() given the mode and V, each as a
# ratio to the poisson's in this run. For the Tweedie the pointwise
# density, which the chain never needs (its series does not involve the
# mean) but log_lik() and loo() do, is timed per observation with the
# series terms it takes.
#
#   Rscript bench/bench-families.R [n_draws, default 1000]
#
# One run; the ratios are of elapsed seconds within it. The machine may be
# shared: run it twice and compare.
suppressPackageStartupMessages(library(morvane))
args <- commandArgs(trailingOnly = TRUE)
n_draws <- if (length(args)) as.integer(args[[1]]) else 1000L
cat(sprintf("cores: %d (one thread used)\n", parallel::detectCores()))

set.seed(1)
n <- 1e5
p <- 20
X <- cbind(1, matrix(rnorm(n * (p - 1)), n) / 4)
beta <- c(0.3, rnorm(p - 1, 0, 0.3))
eta <- drop(X %*% beta)
mu <- exp(eta)
tweedie_y <- function() {
  N <- rpois(n, mu^0.5 / (1.2 * 0.5))
  y <- rgamma(n, shape = N * 0.5 / 0.5, scale = 1.2 * 0.5 * mu^0.5)
  y[N == 0] <- 0
  y
}
cases <- list(
  poisson = list(y = rpois(n, mu), theta = NULL, scale = 1),
  tweedie = list(y = tweedie_y(), theta = 1.5, scale = 1.2),
  beta = list(y = rbeta(n, plogis(eta) * 8, plogis(-eta) * 8), theta = 8, scale = 1),
  scat = list(y = eta + 0.5 * rt(n, 4), theta = c(4, 0.5), scale = 1),
  zip = list(y = ifelse(runif(n) < 0.3, 0, rpois(n, mu)), theta = c(-0.5, log(0.8)),
             scale = 1),
  ocat = list(y = findInterval(eta + rlogis(n), c(-1, 0.5, 2)) + 1, theta = c(-1, 0.5, 2),
              scale = 1)
)

S <- matrix(0, p, p)
K <- 64L
reps <- 5L
B <- beta + matrix(rnorm(p * K, 0, 0.01), p, K)
elapsed <- function(f) {
  gc(verbose = FALSE)
  t0 <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t0
}
rows <- lapply(names(cases), function(nm) {
  cs <- cases[[nm]]
  rec <- morvane:::builtin_family(nm)
  theta <- if (isTRUE(rec$extended)) rec$check_theta(cs$theta) else cs$theta
  w <- rep(1, n)
  off <- rep(0, n)
  pass <- elapsed(function() {
    for (r in seq_len(reps)) {
      morvane:::sampling_log_posterior_batch_cpp(X, S, B, cs$y, w, off, nm, cs$scale,
                                                 morvane:::theta_arg(theta), 1L)
    }
  }) / (reps * K)
  # The chain, at the mode with V (found once, outside the timing).
  pr <- suppressWarnings(mh_sample(X, cs$y, nm, theta = cs$theta, scale = cs$scale,
                                   n_draws = 5, chains = 1, df = 10, rw_scale = 0))$proposal
  set.seed(42)
  chain <- elapsed(function() {
    suppressWarnings(mh_sample(X, cs$y, nm, theta = cs$theta, scale = cs$scale,
                               mode = pr$mode, V = pr$V, n_draws = n_draws, burnin = 0,
                               chains = 1, df = 10, rw_scale = 0.5, threads = 1))
  }) / n_draws
  data.frame(family = nm, pass_ms = 1e3 * pass, chain_ms_per_iter = 1e3 * chain)
})
tab <- do.call(rbind, rows)
tab$pass_vs_poisson <- tab$pass_ms / tab$pass_ms[1]
tab$chain_vs_poisson <- tab$chain_ms_per_iter / tab$chain_ms_per_iter[1]
print(format(tab, digits = 3), row.names = FALSE)

# The Tweedie density with its series, per observation.
tw <- cases$tweedie
secs <- elapsed(function() {
  d <<- morvane:::tweedie_log_density_cpp(tw$y, mu, tw$scale, tw$theta)
})
terms <- attr(d, "terms")
cat(sprintf(paste0("\nTweedie density (p = 1.5, phi = 1.2): %.0f ns per observation; ",
                   "series terms per observation: mean %.1f over all, %.1f over y > 0 ",
                   "(max %d); %.0f%% of y are 0 (no series)\n"),
            1e9 * secs / n, mean(terms), mean(terms[tw$y > 0]), max(terms),
            100 * mean(tw$y == 0)))
