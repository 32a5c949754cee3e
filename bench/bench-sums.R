# The cost per term of the blocked pass's pieces against what they replace:
# the exact sum (split into grids, rounded once) against a running double
# sum, and the vector exp and softplus against the C library's, all on
# arrays of a million values in one process.
#
#   Rscript bench/bench-sums.R [--reps=N]
#
# Uses whatever morvane is first on .libPaths(); the kernels are reached
# through the tests' routines (exact_sum_cpp, vector_math_cpp), whose own
# overhead is one copy of the result per call (the C library's loops here
# write a new vector too).
args <- commandArgs(trailingOnly = TRUE)
hit <- grep("^--reps=", args, value = TRUE)
reps <- if (length(hit)) as.integer(sub("^--reps=", "", hit)) else 7L

suppressPackageStartupMessages(library(morvane))
Rcpp::sourceCpp(code = '
#include <Rcpp.h>
#include <cmath>
#include <algorithm>
// [[Rcpp::export]]
double running_sum(Rcpp::NumericVector x) {
    double s = 0.0;
    for (double v : x) s += v;
    return s;
}
// [[Rcpp::export]]
Rcpp::NumericVector libm_exp(Rcpp::NumericVector x) {
    Rcpp::NumericVector out(x.size());
    for (R_xlen_t i = 0; i < x.size(); ++i) out[i] = std::exp(x[i]);
    return out;
}
// [[Rcpp::export]]
Rcpp::NumericVector libm_softplus(Rcpp::NumericVector x) {
    Rcpp::NumericVector out(x.size());
    for (R_xlen_t i = 0; i < x.size(); ++i) {
        const double u = x[i];
        out[i] = std::max(u, 0.0) + std::log1p(std::exp(-std::fabs(u)));
    }
    return out;
}
', cacheDir = file.path(tempdir(), "sums"))

n <- 1e6
set.seed(1)
terms <- -rexp(n) * 3            # log-likelihood terms of one scale
wide <- rnorm(n) * 2^runif(n, -40, 40)  # magnitudes over 2^80
eta <- rnorm(n, sd = 3)

# Ten calls per timing, so that the clock's millisecond steps do not show.
time_ns <- function(f) {
  f()
  t <- vapply(seq_len(reps), function(i) system.time(for (j in 1:10) f())[["elapsed"]],
              numeric(1))
  1e9 * median(t) / (10 * n)
}
es <- function(x, one) function() morvane:::exact_sum_cpp(x, length(x), one)
vm <- function(which) function() morvane:::vector_math_cpp(eta, which, FALSE)
rows <- list(
  c("running double sum", time_ns(function() running_sum(terms))),
  c("exact sum, split chunks (terms of one scale)", time_ns(es(terms, FALSE))),
  c("exact sum, split chunks (magnitudes over 2^80)", time_ns(es(wide, FALSE))),
  c("exact sum, term by term into the limbs", time_ns(es(terms, TRUE))),
  c("exp, C library", time_ns(function() libm_exp(eta))),
  c("exp, vector kernel", time_ns(vm("exp"))),
  c("softplus, C library", time_ns(function() libm_softplus(eta))),
  c("softplus, vector kernel", time_ns(vm("softplus"))))
tab <- data.frame(what = vapply(rows, `[[`, "", 1),
                  `ns per term` = sprintf("%.2f", as.numeric(vapply(rows, `[[`, "", 2))),
                  check.names = FALSE)
cat(sprintf("n = %g, median of %d; load average %s\n", n, reps,
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))
print(tab, row.names = FALSE)
