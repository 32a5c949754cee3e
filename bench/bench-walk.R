# The random-walk step by kept linear predictors against a pass over X per
# walk proposal: two installations of morvane, timed alternately in one run.
#
#   Rscript bench/bench-walk.R LIB_BEFORE LIB_AFTER [n ...]
#
# Each LIB is a library holding one build (n defaults to 1e5 and 1e6).
# Every n is timed with 1 and 2 threads and two t proposals: one centred at
# the mode (most t proposals accepted) and one centred 1.5 of the
# posterior's standard deviations away in every direction (almost none
# accepted, so the walk does the moving; its steps, from the same
# Cholesky factor, are accepted as often as with the good t). p = 20,
# poisson, walk on (2.38^2 / p), batch 32.
args <- commandArgs(TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/bench-walk.R LIB_BEFORE LIB_AFTER [n ...]")
libs <- args[1:2]
ns <- if (length(args) >= 3L) as.numeric(args[-(1:2)]) else c(1e5, 1e6)

# One child per build and n: the data once, then every setting, the best of
# a few timed runs each; lines "threads shift us/iter t-accept walk-accept".
child <- function(lib, n) {
  iters <- if (n >= 1e6) 192L else 512L
  code <- sprintf('
    .libPaths(c("%s", .libPaths()))
    set.seed(1)
    n <- %dL; p <- 20L
    X <- cbind(1, matrix(rnorm(n * (p - 1), sd = 0.2), n))
    y <- rpois(n, exp(X %%*%% rnorm(p, sd = 0.2)))
    S <- diag(1, p)
    fit <- glm.fit(X, y, family = poisson())
    R0 <- chol(chol2inv(chol(crossprod(X * sqrt(fit$weights)) + S)))
    for (threads in 1:2) for (shift in c(0, 1.5)) {
      centre <- fit$coefficients + drop(crossprod(R0, rep(shift, p)))
      run <- function(iters) morvane:::sampling_mh_blocked_cpp(X, S, centre, R0,
        fit$coefficients, y, rep(1, n), rep(0, n), "poisson", 1, 1, iters, 0L, 1L, 10,
        2.38^2 / p, threads, 32L)
      run(32L)
      t <- Inf
      for (i in 1:2) t <- min(t, system.time(r <- run(%dL))[["elapsed"]])
      cat(threads, shift, 1e6 * t / %d, r$accept, r$rw.accept, "\\n")
    }', lib, as.integer(n), iters, iters)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  tab <- read.table(text = out[grepl("^[12] [01]", out)])
  names(tab) <- c("threads", "shift", "us", "t_accept", "rw_accept")
  tab
}

cat(sprintf("load average at start: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
for (n in ns) {
  rounds <- lapply(1:2, function(r) lapply(libs, child, n = n))
  before <- sapply(rounds, function(r) r[[1]]$us)
  after <- sapply(rounds, function(r) r[[2]]$us)
  key <- rounds[[1]][[2]]
  cat(sprintf("\nn = %g, p = 20, poisson, walk on\n", n))
  cat("threads  t-accept  walk-accept  before us/iter  after us/iter  before/after\n")
  for (i in seq_len(nrow(key))) {
    cat(sprintf("%7d  %8.2f  %11.2f  %14s  %13s  %s\n", key$threads[i], key$t_accept[i],
                key$rw_accept[i], paste(round(before[i, ]), collapse = ", "),
                paste(round(after[i, ]), collapse = ", "),
                paste(format(before[i, ] / after[i, ], digits = 3), collapse = ", ")))
  }
}
cat(sprintf("\nload average at end: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
