# The joint log posterior of mh_glm() with mgcv's families, their parameters
# sampled, against the poisson glm's on the same model matrix: n = 10^5 rows,
# p = 20 columns, a batch of 32 parameter vectors per pass, as the chain
# evaluates them. The cost of each family is reported as a ratio to the
# poisson's in the same run (the threads as the first argument, 1 by
# default). The Tweedie's includes its series over the distinct positive
# responses (here every one of them), once per vector.
#
#   Rscript bench/bench-families-sampled.R [threads]
library(morvane)
set.seed(1)
n <- 1e5
p <- 20
X <- cbind(1, matrix(rnorm(n * (p - 1)), n) * 0.1)
beta <- c(0.3, rnorm(p - 1, 0, 0.5))
eta <- drop(X %*% beta)
ys <- list(
  poisson = rpois(n, exp(eta)),
  beta = rbeta(n, plogis(eta) * 10, plogis(-eta) * 10),
  scat = eta + rt(n, 5),
  tweedie = mgcv::rTweedie(exp(eta), p = 1.5, phi = 1),
  zip = ifelse(runif(n) < 0.3, 0, rpois(n, exp(eta))),
  ocat = findInterval(eta + rlogis(n), c(-0.5, 0.5, 1.5)) + 1)
K <- 32
time_it <- function(f, reps = 5) {
  f()
  system.time(for (r in seq_len(reps)) f())[["elapsed"]] / reps
}
threads <- as.integer(commandArgs(TRUE)[1])
if (is.na(threads)) threads <- 1L
gm_p <- morvane:::glm_model(X, ys$poisson, rep(1, n), rep(0, n), "poisson", NULL, "none",
                            numeric(), matrix(0, 0, 0), 0)
Bp <- matrix(beta + rnorm(p * K, 0, 0.01), p, K)
tp <- time_it(function() morvane:::glm_log_posterior(gm_p, Bp, threads))
cat(sprintf("threads %d; poisson %.4f s per %d vectors\n", threads, tp, K))
famdefs <- list(beta = "beta", scat = "student", tweedie = "tweedie",
              zip = "zero_inflated_poisson", ocat = "cumulative")
for (nm in names(famdefs)) {
  famdef <- morvane:::glm_sampled_family(famdefs[[nm]])
  Xf <- X
  if (nm == "ocat") {
    famdef$R <- 4L
    Xf <- X[, -1]
  }
  pr <- list(location = numeric(), precision = matrix(0, 0, 0), prior_terms = NULL)
  fp <- morvane:::glm_family_priors(famdef, ys[[nm]])
  gm <- morvane:::glm_family_model(Xf, as.double(ys[[nm]]), rep(1, n), rep(0, n), famdef, pr,
                                   fp$code)
  u <- morvane:::glm_family_start(gm)
  B <- matrix(u + rnorm(length(u) * K, 0, 0.01), length(u), K)
  t <- time_it(function() morvane:::glm_family_log_posterior(gm, B, threads))
  cat(sprintf("%-8s %.4f s, %.2f x poisson\n", nm, t, t / tp))
}
