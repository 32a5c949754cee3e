# Per-iteration cost of the compiled built-in-family sampler, side by side with
# a bare C++ loop (bench/bare-iteration.cpp, the floor), the same loop also
# writing the per-observation score (a measure of what forming the score
# costs; the sampler skips it), and the plain-R chain of the test helpers, in
# one process.
#
#   Rscript bench/bench-sampler.R [--quick] [--reps=N] [--seconds=S]
#
# Uses whatever morvane is first on .libPaths() (set R_LIBS to pick a copy).
# Times are process CPU seconds (user + system), which the other jobs of a
# shared machine disturb less than wall-clock time; every rep runs the four
# chains back to back from the same seed, in rotating order, and each ratio
# is the median of the per-rep ratios.
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[[1]])) else default
}
quick <- "--quick" %in% args
reps <- arg_value("reps", if (quick) 3 else 9)
seconds <- arg_value("seconds", if (quick) 0.05 else 0.15)  # per timed run of a chain
plain_seconds <- seconds / 2

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[[1]])) else "bench"
root <- dirname(bench_dir)

suppressPackageStartupMessages(library(morvane))
reference <- file.path(root, "tests", "testthat", "helper-reference-chain.R")
if (!file.exists(reference)) stop("The plain-R chain is read from ", reference, ", which is missing.")
source(reference)

# The bare loop calls R's BLAS like the package does.
Sys.setenv(PKG_LIBS = "$(BLAS_LIBS) $(FLIBS)")
Rcpp::sourceCpp(file.path(bench_dir, "bare-iteration.cpp"), cacheDir = file.path(tempdir(), "bare"))

cpu_seconds <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}
timed <- function(expr) {
  t0 <- cpu_seconds()
  force(expr)
  cpu_seconds() - t0
}

# A ridge-penalised GLM with its posterior mode and the Cholesky factor of the
# inverse Hessian there: the t proposal a user of the package would pass.
make_problem <- function(n, p, family, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  beta_true <- c(if (family == "poisson") log(2) else 1, rnorm(p - 1, sd = 0.3 / sqrt(p)))
  eta <- drop(X %*% beta_true)
  y <- if (family == "poisson") rpois(n, exp(eta)) else eta + rnorm(n)
  S <- diag(1, p)
  scale <- 1
  beta <- numeric(p)
  for (step in 1:25) {
    mu <- if (family == "poisson") exp(drop(X %*% beta)) else drop(X %*% beta)
    w <- if (family == "poisson") mu else rep(1, n)
    H <- (crossprod(X, X * w) + S) / scale
    g <- (crossprod(X, y - mu) - S %*% beta) / scale
    delta <- drop(solve(H, g))
    beta <- beta + delta
    if (max(abs(delta)) < 1e-10) break
  }
  mu <- if (family == "poisson") exp(drop(X %*% beta)) else drop(X %*% beta)
  w <- if (family == "poisson") mu else rep(1, n)
  H <- (crossprod(X, X * w) + S) / scale
  list(X = X, S = S, y = y, weights = rep(1, n), offset = numeric(n), family = family,
       code = if (family == "poisson") 1L else 0L, scale = scale, theta = 1,
       beta_mode = beta, R = chol(solve(H)), df = 5, rw_scale = 0.5)
}

run_sampler <- function(pr, iterations, thin) {
  morvane:::sampling_mh_cpp(pr$X, pr$S, pr$beta_mode, pr$R, pr$beta_mode, pr$y, pr$weights,
                            pr$offset, pr$family, pr$scale, pr$theta,
                            as.integer(iterations / thin), 0L, as.integer(thin), pr$df,
                            pr$rw_scale)
}
run_bare <- function(pr, iterations, with_score = FALSE) {
  bare_chain(pr$X, pr$S, pr$beta_mode, pr$R, pr$beta_mode, pr$y, pr$weights, pr$offset,
             pr$code, pr$scale, as.integer(iterations), pr$df, pr$rw_scale, with_score)
}
run_plain <- function(pr, iterations) {
  lp <- reference_log_posterior(pr$X, pr$S, pr$y, pr$weights, pr$offset, pr$family, pr$scale,
                                pr$theta)
  reference_chain(lp, pr$beta_mode, pr$R, pr$beta_mode, iterations, 0L, 1L, pr$df, pr$rw_scale)
}

# The bare loop must be the same chain, or its time is no floor: same seed,
# same acceptances, same final state.
same_chain <- function(pr, iterations = 200) {
  set.seed(42)
  s <- run_sampler(pr, iterations, 1)
  set.seed(42)
  b <- run_bare(pr, iterations)
  isTRUE(all.equal(s$accept * iterations, b$t_accepts)) &&
    isTRUE(all.equal(s$rw.accept * iterations, b$rw_accepts)) &&
    isTRUE(all.equal(s$bs[iterations, ], b$final, tolerance = 1e-12))
}

# Iterations for about `target` CPU seconds, judged from a short pilot run.
calibrate <- function(run, target, pilot, multiple, floor) {
  per_iteration <- timed(run(pilot)) / pilot
  while (per_iteration * pilot < 0.02 && pilot < 1e6) {
    pilot <- pilot * 4
    per_iteration <- timed(run(pilot)) / pilot
  }
  max(floor, multiple * ceiling(target / max(per_iteration, 1e-9) / multiple))
}

bench_cell <- function(family, n, p) {
  pr <- make_problem(n, p, family)
  thin <- 10L
  same <- same_chain(pr)
  iters <- calibrate(function(k) run_sampler(pr, k, thin), seconds, 100, thin, 10 * thin)
  plain_iters <- calibrate(function(k) run_plain(pr, k), plain_seconds, 2, 1, 2)
  # Warm-up, so that the first rep does not pay for first touches of memory.
  invisible(run_sampler(pr, 10 * thin, thin))
  invisible(run_bare(pr, 10 * thin))
  t_s <- t_b <- t_g <- t_r <- numeric(reps)
  kinds <- c("s", "b", "g", "r")
  for (r in seq_len(reps)) {
    for (what in kinds[(seq_along(kinds) + r - 2) %% length(kinds) + 1]) {
      set.seed(r)
      switch(what,
        s = t_s[r] <- timed(run_sampler(pr, iters, thin)) / iters,
        b = t_b[r] <- timed(run_bare(pr, iters)) / iters,
        g = t_g[r] <- timed(run_bare(pr, iters, TRUE)) / iters,
        r = t_r[r] <- timed(run_plain(pr, plain_iters)) / plain_iters)
    }
  }
  ratio <- t_s / t_b
  data.frame(family = family, n = n, p = p, iters = iters, plain_iters = plain_iters,
             sampler_us = 1e6 * median(t_s), bare_us = 1e6 * median(t_b),
             score_us = 1e6 * median(t_g), plain_us = 1e6 * median(t_r),
             sampler_over_bare = median(ratio), sampler_over_score = median(t_s / t_g),
             ratio_range = sprintf("%.2f-%.2f", min(ratio), max(ratio)),
             plain_over_sampler = median(t_r / t_s),
             same_chain = if (same) "yes" else "no")
}

cat(sprintf("morvane %s from %s; %s; BLAS %s\n", packageVersion("morvane"),
            dirname(find.package("morvane")), R.version.string,
            basename(extSoftVersion()[["BLAS"]])))
cat(sprintf("%d reps per cell, about %.2f CPU s per timed sampler run%s\n\n", reps, seconds,
            if (quick) " (--quick)" else ""))

cells <- expand.grid(n = c(100, 1000, 10000), p = c(5, 20, 100),
                     family = c("poisson", "gaussian"), stringsAsFactors = FALSE)
rows <- vector("list", nrow(cells))
for (i in seq_len(nrow(cells))) {
  rows[[i]] <- bench_cell(cells$family[i], cells$n[i], cells$p[i])
}
tab <- do.call(rbind, rows)

shown <- data.frame(
  family = tab$family, n = tab$n, p = tab$p, iters = tab$iters,
  `sampler us/it` = sprintf("%.2f", tab$sampler_us),
  `bare us/it` = sprintf("%.2f", tab$bare_us),
  `bare+score us/it` = sprintf("%.2f", tab$score_us),
  `plain-R us/it` = sprintf("%.0f", tab$plain_us),
  `sampler/bare` = sprintf("%.3f", tab$sampler_over_bare),
  `(range)` = tab$ratio_range,
  `sampler/(bare+score)` = sprintf("%.3f", tab$sampler_over_score),
  `plain-R/sampler` = sprintf("%.0f", tab$plain_over_sampler),
  `same chain` = tab$same_chain,
  check.names = FALSE)
options(width = 200)
print(shown, row.names = FALSE, right = TRUE)

key <- tab[tab$p == 20 & tab$n %in% c(100, 1000), ]
cat("\nsampler/bare at p = 20 (target 1.10 or less):",
    paste(sprintf("%s n=%d %.3f", key$family, key$n, key$sampler_over_bare), collapse = "; "),
    "\n")
cat("sampler/(bare+score) compares with the bare loop that also writes the per-observation\n",
    "score, which the sampler's likelihood pass does not form.\n", sep = "")
cat("plain-R chain timed on", paste(range(tab$plain_iters), collapse = " to "),
    "iterations per rep, per-iteration normalised.\n")
