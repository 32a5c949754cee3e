# The passes over a sparse model matrix against the same matrix stored
# dense, in one run: a poisson model with 2 covariates, an intercept and a
# random intercept of 1,000 levels of 10 rows each (n = 10,000, p = 1,003;
# 4 non-zeros per row, 0.4 % of the entries), as mgcv's s(g, bs = "re")
# builds it.
#
#   Rscript bench/bench-sparse.R [LIB]
#
# Times, alternately and the best of several repeats each: one pass of the
# log posterior over 64 vectors (the pilot's and the batch's pass), a
# default chain of 2,000 draws after 200 of burn-in with the walk on
# (mh_sample()'s compiled segment, at the proposal the run uses), and the
# mode search with V. Prints each time and the ratio dense / sparse, with
# the cores of the machine; checks that both give the same doubles.
args <- commandArgs(TRUE)
if (length(args) >= 1L) .libPaths(c(args[[1L]], .libPaths()))
suppressPackageStartupMessages({
  library(morvane)
  library(Matrix)
})
ns <- asNamespace("morvane")

set.seed(1)
n <- 10000L
levels <- 1000L
g <- factor(rep(seq_len(levels), each = n / levels))
X <- cbind("(Intercept)" = 1, x1 = rnorm(n), x2 = rnorm(n), stats::model.matrix(~ g - 1))
Xs <- as(X, "CsparseMatrix")
p <- ncol(X)
beta <- c(0.3, 0.2, -0.1, rnorm(levels, sd = 0.5))
y <- stats::rpois(n, exp(drop(X %*% beta)))
S <- diag(c(0, 0, 0, rep(4, levels)))
w <- rep(1, n)
off <- rep(0, n)

best <- function(f, reps) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]],
                                     numeric(1)))
# Dense and sparse alternately, so that a change in the machine's load
# falls on both.
compare <- function(label, f_dense, f_sparse, reps) {
  td <- ts <- Inf
  for (r in seq_len(reps)) {
    td <- min(td, best(f_dense, 1))
    ts <- min(ts, best(f_sparse, 1))
  }
  cat(sprintf("%-34s dense %8.4f s   sparse %8.4f s   dense / sparse %6.1f\n", label, td, ts,
              td / ts))
}

cat(sprintf("n = %d, p = %d, non-zeros %d (%.2f %%); cores %d\n", n, p, length(Xs@x),
            100 * length(Xs@x) / (n * p), parallel::detectCores()))

B <- matrix(rnorm(p * 64, sd = 0.01), p)
lp_dense <- function() ns$sampling_log_posterior_batch_cpp(X, S, B, y, w, off, "poisson", 1, 1, 1)
lp_sparse <- function() ns$sampling_log_posterior_batch_cpp(Xs, S, B, y, w, off, "poisson", 1, 1,
                                                            1)
stopifnot(identical(lp_dense(), lp_sparse()))
compare("pass, 64 vectors, 1 thread", lp_dense, lp_sparse, 7)

m_dense <- ns$family_mode(X, y, S, w, off, "poisson", 1, NULL)
m_sparse <- ns$family_mode(Xs, y, S, w, off, "poisson", 1, NULL)
stopifnot(identical(m_dense, m_sparse))
compare("mode search and V", function() ns$family_mode(X, y, S, w, off, "poisson", 1, NULL),
        function() ns$family_mode(Xs, y, S, w, off, "poisson", 1, NULL), 2)

R <- chol(m_dense$V)
chain <- function(X) {
  set.seed(5)
  ns$sampling_mh_blocked_cpp(X, S, m_dense$mode, R, m_dense$mode, y, w, off, "poisson", 1, 1,
                             2000L, 200L, 1L, 30, 2.38^2 / p, 1L, 32L)
}
stopifnot(identical(chain(X), chain(Xs)))
compare("chain 2,200 iterations, walk on", function() chain(X), function() chain(Xs), 3)
