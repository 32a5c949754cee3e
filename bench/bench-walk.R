# The random-walk step by linear predictors against a pass over X per walk
# proposal: two installations of morvane, timed alternately in one run.
#
#   Rscript bench/bench-walk.R LIB_BEFORE LIB_AFTER [n] [proposal scale]
#
# Each LIB is a library holding one build. The proposal scale multiplies the
# Cholesky factor of the t proposal: 1 gives a t that fits (most t proposals
# accepted, so the state's predictor is rebuilt after most of them), 3 a
# poor one (almost none accepted, so nearly every walk step is O(n)).
args <- commandArgs(TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/bench-walk.R LIB_BEFORE LIB_AFTER [n] [scale]")
libs <- args[1:2]
n <- if (length(args) >= 3L) as.integer(args[3]) else 100000L
widen <- if (length(args) >= 4L) as.numeric(args[4]) else 3

child <- function(lib) {
  code <- sprintf('
    .libPaths(c("%s", .libPaths()))
    set.seed(1)
    n <- %dL; p <- 20L
    X <- cbind(1, matrix(rnorm(n * (p - 1), sd = 0.2), n))
    y <- rpois(n, exp(X %%*%% rnorm(p, sd = 0.2)))
    S <- diag(1, p)
    fit <- glm.fit(X, y, family = poisson())
    R <- chol(chol2inv(chol(crossprod(X * sqrt(fit$weights)) + S))) * %g
    run <- function(iters) morvane:::sampling_mh_blocked_cpp(X, S, fit$coefficients, R,
      fit$coefficients, y, rep(1, n), rep(0, n), "poisson", 1, 1, iters, 0L, 1L, 10,
      2.38^2 / p, 1L, 32L)
    run(64L)
    t <- Inf
    for (i in 1:3) t <- min(t, system.time(r <- run(512L))[["elapsed"]])
    cat(1e6 * t / 512, r$accept, "\\n")', lib, n, widen)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])
}

res <- list()
for (rep in 1:2) for (lib in libs) res[[length(res) + 1L]] <- c(rep, child(lib))
tab <- do.call(rbind, res)
before <- tab[seq(1, nrow(tab), 2), 2]
after <- tab[seq(2, nrow(tab), 2), 2]
cat(sprintf("n = %d, p = 20, poisson, walk on, t acceptance %.2f\n", n, tab[1, 3]))
cat(sprintf("before: %s us/iter\nafter:  %s us/iter\nbefore / after: %s\n",
            paste(round(before), collapse = ", "), paste(round(after), collapse = ", "),
            paste(format(before / after, digits = 3), collapse = ", ")))
