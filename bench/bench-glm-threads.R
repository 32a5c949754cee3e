# Threads on the glm posterior: the wall-clock time of mh_glm()'s chain (the
# coefficients and the log of sigma or theta, random walk on) with 1, 2 and
# 8 threads at n = 10^5 rows and p = 20 coefficients, gaussian and negative
# binomial, and of mh_sample() with the gaussian scale sampled. Each call is
# given the mode, V, df and rw_scale, so that it times the chain (and the
# checks of its draws) rather than the search for the mode. Every call with
# k threads must give the draws of the call with 1: the table says so.
#
#   Rscript bench/bench-glm-threads.R [n_draws per chain, default 2000]
#
# One run, one chain per call; the ratios are of elapsed seconds within this
# run. The machine may be shared: run it twice and compare.
suppressPackageStartupMessages(library(morvane))
args <- commandArgs(trailingOnly = TRUE)
n_draws <- if (length(args)) as.integer(args[[1]]) else 2000L
cores <- parallel::detectCores()
threads <- as.integer(strsplit(Sys.getenv("BENCH_THREADS", "1,2,8"), ",")[[1]])

set.seed(1)
n <- 1e5
p <- 20
X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
colnames(X) <- c("(Intercept)", paste0("x", seq_len(p - 1)))
beta <- c(0.5, rnorm(p - 1, 0, 0.1))
eta <- drop(X %*% beta)
data_g <- data.frame(y = eta + rnorm(n, 0, 2), X[, -1])
data_nb <- data.frame(y = rnbinom(n, size = 3, mu = exp(eta)), X[, -1])

time_call <- function(f) {
  gc(verbose = FALSE)
  set.seed(42)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(f())
  list(seconds = proc.time()[["elapsed"]] - t0, fit = fit, seed = .Random.seed)
}

cases <- list(
  mh_glm_gaussian = function(k, pr) {
    mh_glm(y ~ ., data = data_g, family = "gaussian", chains = 1, n_draws = n_draws,
           mode = pr$mode, V = pr$V, df = 10, rw_scale = 0.5, threads = k)
  },
  mh_glm_nb = function(k, pr) {
    mh_glm(y ~ ., data = data_nb, family = "nb", chains = 1, n_draws = n_draws,
           mode = pr$mode, V = pr$V, df = 10, rw_scale = 0.5, threads = k)
  },
  mh_sample_sampled_scale = function(k, pr) {
    mh_sample(X, data_g$y, "gaussian", mode = pr$mode[seq_len(p)],
              V = pr$V[seq_len(p), seq_len(p)], chains = 1, n_draws = n_draws, df = 10,
              rw_scale = 0.5, threads = k)
  }
)
# The proposal of each model, once (a short run finds it).
proposals <- list(
  mh_glm_gaussian = suppressWarnings(mh_glm(y ~ ., data = data_g, chains = 1, n_draws = 10))$proposal,
  mh_glm_nb = suppressWarnings(mh_glm(y ~ ., data = data_nb, family = "nb", chains = 1,
                                      n_draws = 10))$proposal
)
proposals$mh_sample_sampled_scale <- proposals$mh_glm_gaussian

rows <- lapply(names(cases), function(nm) {
  runs <- lapply(threads, function(k) time_call(function() cases[[nm]](k, proposals[[nm]])))
  same <- vapply(runs, function(r) {
    identical(r$fit$draws, runs[[1]]$fit$draws) && identical(r$seed, runs[[1]]$seed) &&
      identical(r$fit$accept, runs[[1]]$fit$accept)
  }, logical(1))
  secs <- vapply(runs, `[[`, numeric(1), "seconds")
  data.frame(call = nm, threads = threads, seconds = round(secs, 2),
             speedup = round(secs[1] / secs, 2), same_draws = same,
             accept = round(runs[[1]]$fit$accept, 3))
})
cat(sprintf("n = %d, p = %d, %d draws, %d cores\n", n, p, n_draws, cores))
print(do.call(rbind, rows), row.names = FALSE)
