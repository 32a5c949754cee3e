# What running chains in segments costs: the front end (segments of about a
# second, each a call of the compiled sampler) against one call of the
# routine for the same run, for a built-in family and for a log-likelihood
# written in R, with and without thinning; and, for a small model with two
# chains, `cores = 2` against `cores = 1` (a run that small stays in this
# process, so the two should cost the same).
#
#   Rscript bench/bench-segments.R [--reps=N]
#
# Uses whatever morvane is first on .libPaths(). Times are process CPU
# seconds (user + system) of this process, except for the cores comparison,
# which is wall-clock time (forked workers' CPU time is not this process's);
# each ratio is the median over reps, runs alternating in order.
args <- commandArgs(trailingOnly = TRUE)
hit <- grep("^--reps=", args, value = TRUE)
reps <- if (length(hit)) as.integer(sub("^[^=]*=", "", hit[[1]])) else 5L
suppressPackageStartupMessages(library(morvane))

cpu <- function(f) {
  t0 <- proc.time()
  f()
  t <- proc.time() - t0
  t[["user.self"]] + t[["sys.self"]]
}
wall <- function(f) system.time(f())[["elapsed"]]

set.seed(1)
n <- 500
X <- cbind(1, matrix(rnorm(n * 4), n))
beta <- c(0.5, 0.3, -0.2, 0.1, 0)
y <- rpois(n, exp(drop(X %*% beta)))
fit <- glm(y ~ X - 1, family = poisson)
mode <- unname(coef(fit))
V <- unname(vcov(fit))
R <- chol(V)
p <- ncol(X)
ll <- function(b) {
  eta <- drop(X %*% b)
  sum(y * eta - exp(eta))
}
S0 <- matrix(0, p, p)
ones <- rep(1, n)
zeros <- rep(0, n)

cases <- list(
  list(label = "builtin, thin 1", kind = "builtin", n_draws = 60000L, thin = 1L),
  list(label = "builtin, thin 10", kind = "builtin", n_draws = 6000L, thin = 10L),
  list(label = "callback, thin 1", kind = "callback", n_draws = 15000L, thin = 1L)
)
rows <- list()
for (case in cases) {
  routine <- function() {
    if (case$kind == "builtin") {
      morvane:::sampling_mh_cpp(X, S0, mode, R, mode, y, ones, zeros, "poisson", 1, 1,
                                case$n_draws, 200L, case$thin, 10, 0.25)
    } else {
      morvane:::sampling_mh_family_cpp(S0, mode, R, mode, 1, case$n_draws, 200L, case$thin,
                                       10, 0.25, ll)
    }
  }
  front <- function() {
    if (case$kind == "builtin") {
      mh_sample(X, y, "poisson", mode, V, n_draws = case$n_draws, thin = case$thin,
                progress = FALSE)
    } else {
      mh_sample_loglik(ll, mode = mode, V = V, n_draws = case$n_draws, thin = case$thin,
                       progress = FALSE)
    }
  }
  ratios <- t_routine <- numeric(reps)
  for (r in seq_len(reps)) {
    set.seed(r)
    if (r %% 2) {
      a <- cpu(routine)
      b <- cpu(front)
    } else {
      b <- cpu(front)
      a <- cpu(routine)
    }
    ratios[r] <- b / a
    t_routine[r] <- a
  }
  rows[[length(rows) + 1L]] <- data.frame(case = case$label,
                                          routine_s = round(median(t_routine), 3),
                                          front_over_routine = round(median(ratios), 3))
}
cat("Front end (segments) against one routine call, CPU time:\n")
print(do.call(rbind, rows), row.names = FALSE)

if (.Platform$OS.type != "windows") {
  small <- function(cores) {
    mh_sample(X, y, "poisson", mode, V, n_draws = 1000, chains = 2, cores = cores,
              progress = FALSE)
  }
  ratios <- numeric(reps)
  for (r in seq_len(reps)) {
    one <- wall(function() small(1))
    two <- wall(function() small(2))
    ratios[r] <- two / one
  }
  cat("\nSmall model, 2 chains of 1200 iterations: cores = 2 over cores = 1 (wall clock):",
      round(median(ratios), 3), "\n")
}
