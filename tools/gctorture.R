# Runs each compiled routine under gctorture(TRUE) on a small fixture, on its
# normal path and on each of its error paths, and checks that every outcome
# (result or error class and message, and the generator state afterwards) is
# identical to the outcome of the same call without torture. An object the
# module forgot to protect is then freed and reused at the first allocation
# after it was made, which shows as a crash or as a different outcome.
#
#   Rscript tools/gctorture.R [root]
#
# Slow by design (a full garbage collection at every allocation); not part
# of `make test`.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(if (length(args) >= 1) args[[1]] else ".")

lib <- Sys.getenv("MORVANE_TEST_LIBRARY")
if (!nzchar(lib)) {
  lib <- tempfile("morvane-gctorture-lib-")
  status <- system2("sh", c(shQuote(file.path(root, "tools", "install-copy.sh")),
                            shQuote(root), shQuote(lib)))
  if (status != 0) stop("installation failed")
}
library(morvane, lib.loc = lib)
likelihood <- morvane:::sampling_likelihood_cpp
mh <- morvane:::sampling_mh_cpp
mh_family <- morvane:::sampling_mh_family_cpp
blocked <- morvane:::sampling_mh_blocked_cpp

# Fixture: 20 observations (so the data vectors are allocated individually,
# not from R's small-vector pages) and two coefficients.
n <- 20
X <- cbind(1, seq(-1, 1, length.out = n))
beta <- c(0.2, -0.4)
y_gauss <- c(0.5, -0.1, 0.3, 1.2, 0.8, -0.6, 0.0, 0.4, 0.9, -0.2,
             0.1, 0.7, -0.3, 0.6, 1.1, -0.8, 0.2, 0.5, -0.4, 0.3)
y_count <- c(0, 1, 2, 0, 3, 1, 1, 0, 4, 2, 1, 0, 2, 3, 1, 0, 5, 2, 1, 1)
w <- rep(1, n)
off <- rep(0, n)
S <- diag(0.5, 2)
R <- chol(matrix(c(0.2, 0.05, 0.05, 0.3), 2))
mode <- c(0.1, -0.2)
loglik <- function(b) -0.5 * sum((y_gauss - X %*% b)^2)

# A callback that fails at its third evaluation, with a condition class of its own.
failing_at_third <- function() {
  calls <- 0
  function(b) {
    calls <<- calls + 1
    if (calls == 3) {
      stop(structure(class = c("morvane_gctorture_error", "error", "condition"),
                     list(message = "failed on purpose", call = NULL)))
    }
    loglik(b)
  }
}
# A callback that interrupts itself: SIGINT to this process, then busy work
# until R notices it.
interrupting <- function(b) {
  tools::pskill(Sys.getpid(), tools::SIGINT)
  for (i in 1:1e6) NULL
  loglik(b)
}

cases <- list(
  likelihood_gaussian = function() likelihood(X, beta, y_gauss, w, off, "gaussian", 1.5, 1, TRUE),
  likelihood_nb = function() likelihood(X, beta, y_count, w, off, "nb", 1, 2.5, TRUE),
  likelihood_integer_inputs = function()
    likelihood(X, c(0L, 1L), as.integer(y_count), w, off, "poisson", 1L, 1, 1L),
  likelihood_conversion_error = function() likelihood(list(1), beta, y_gauss, w, off, "gaussian", 1, 1, TRUE),
  likelihood_not_a_matrix = function() likelihood(as.vector(X), beta, y_gauss, w, off, "gaussian", 1, 1, TRUE),
  likelihood_dimensions = function() likelihood(X, beta, y_gauss[-1], w, off, "gaussian", 1, 1, TRUE),
  likelihood_family = function() likelihood(X, beta, y_gauss, w, off, "Gaussian", 1, 1, TRUE),
  mh_normal = function() mh(X, S, mode, R, beta, y_count, w, off, "poisson", 1, 1, 5L, 3L, 2L, 4, 0.5),
  mh_normal_no_walk = function() mh(X, S, mode, R, beta, y_gauss, w, off, "gaussian", 1, 1, 4L, 0L, 1L, 5, 0),
  mh_conversion_error = function() mh(X, S, mode, R, beta, y_count, w, off, "poisson", 1, 1, 5L, 3L, 2L, 4, "a"),
  mh_string_error = function() mh(X, S, mode, R, beta, y_count, w, off, c("poisson", "nb"), 1, 1, 5L, 3L, 2L, 4, 0.5),
  mh_invalid_inputs = function() mh(X, S, mode, R, beta, y_count, w, off, "poisson", 1, 1, 0L, 3L, 2L, 4, 0.5),
  mh_unsupported_family = function() mh(X, S, mode, R, beta, y_count, w, off, "Poisson", 1, 1, 5L, 3L, 2L, 4, 0.5),
  mh_nonfinite_start = function() mh(X, S, mode, R, c(NaN, 0), y_count, w, off, "poisson", 1, 1, 5L, 3L, 2L, 4, 0.5),
  mh_cannot_allocate = function() mh(X, S, mode, R, c(NaN, 0), y_count, w, off, "poisson", 1, 1,
                                     .Machine$integer.max, 0L, 1L, 4, 0.5),
  blocked_normal = function()
    blocked(X, S, mode, R, beta, y_count, w, off, "poisson", 1, 1, 5L, 3L, 2L, 4, 0.5, 2L, 3L),
  blocked_nb = function()
    blocked(X, S, mode, R, beta, y_count, w, off, "nb", 1, 2.5, 4L, 0L, 1L, 5, 0, 1L, 4L),
  blocked_invalid_threads = function()
    blocked(X, S, mode, R, beta, y_count, w, off, "poisson", 1, 1, 5L, 3L, 2L, 4, 0.5, 0L, 3L),
  blocked_invalid_scale = function()
    blocked(X, S, mode, R, beta, y_count, w, off, "poisson", -1, 1, 5L, 3L, 2L, 4, 0.5, 2L, 3L),
  blocked_fractional_count = function()
    blocked(X, S, mode, R, beta, y_count + 0.5, w, off, "poisson", 1, 1, 5L, 3L, 2L, 4, 0.5, 2L, 3L),
  blocked_nonfinite_start = function()
    blocked(X, S, mode, R, c(NaN, 0), y_count, w, off, "poisson", 1, 1, 5L, 3L, 2L, 4, 0.5, 2L, 3L),
  threads_query = function() morvane:::sampling_threads_cpp(2L),
  threads_limit = function() morvane:::sampling_thread_limit_cpp(1024L, FALSE),
  threads_limit_invalid = function() morvane:::sampling_thread_limit_cpp(0L, FALSE),
  family_normal = function() mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, loglik),
  family_conversion_error = function() mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, "loglik"),
  family_invalid_inputs = function() mh_family(S, mode, R, beta, -1, 5L, 3L, 2L, 4, 0.5, loglik),
  family_nonfinite_start = function() mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, function(b) NA),
  family_bad_value = function() mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, function(b) c(1, 2)),
  family_callback_error = function() mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, failing_at_third()),
  family_callback_interrupt = function() mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, interrupting),
  # R's error from reloading the generator state after the callback returns.
  family_broken_rng_state = function()
    mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, function(b) {
      assign(".Random.seed", c(10403L, 1L), globalenv())
      loglik(b)
    }),
  # A callback that keeps every argument: the sampler moves to fresh
  # vectors, and the kept ones are part of the outcome.
  family_kept_arguments = function() {
    kept <- list()
    res <- mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, function(b) {
      kept[[length(kept) + 1]] <<- b
      loglik(b)
    })
    list(res, kept)
  },
  # A complex value of the callback, refused; a coercion warning of an
  # argument turned into an error.
  family_complex_value = function() mh_family(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, function(b) 1i),
  mh_argument_warning = function() {
    old <- options(warn = 2)
    on.exit(options(old))
    mh(X + 1i, S, mode, R, beta, y_count, w, off, "poisson", 1, 1, 5L, 3L, 2L, 4, 0.5)
  }
)
# MORVANE_GCTORTURE_CASES, a regular expression, runs only the cases it matches.
only <- Sys.getenv("MORVANE_GCTORTURE_CASES")
if (nzchar(only)) cases <- cases[grepl(only, names(cases))]

# What a call gives: its value or its condition, and the generator state
# after. Under torture only the call itself runs with gctorture on, from the
# building of its arguments to the return of its value or condition.
outcome <- function(f, torture = FALSE) {
  set.seed(2024)
  value <- tryCatch({
    gctorture(torture)
    v <- f()
    gctorture(FALSE)
    v
  }, error = function(e) {
    gctorture(FALSE)
    list(class = class(e), message = conditionMessage(e))
  }, interrupt = function(e) {
    gctorture(FALSE)
    list(class = class(e))
  })
  list(value = value, seed = .Random.seed)
}

failures <- character()
for (name in names(cases)) {
  started <- proc.time()[["elapsed"]]
  plain <- outcome(cases[[name]])
  tortured <- outcome(cases[[name]], torture = TRUE)
  same <- identical(plain, tortured)
  kind <- if (is.list(plain$value) && !is.null(plain$value$class)) plain$value$class[[1]] else "result"
  cat(sprintf("%-28s %-24s %-22s %6.1fs\n", name, kind, if (same) "same under gctorture" else "DIFFERENT",
              proc.time()[["elapsed"]] - started))
  if (!same) failures <- c(failures, name)
}

# Every error path above must really have been an error path.
expected_kinds <- c(likelihood_conversion_error = "Rcpp::not_compatible",
                    likelihood_not_a_matrix = "Rcpp::not_a_matrix",
                    likelihood_dimensions = "Rcpp::exception",
                    mh_cannot_allocate = "simpleError",
                    family_callback_error = "morvane_gctorture_error",
                    family_callback_interrupt = "interrupt",
                    family_broken_rng_state = "simpleError",
                    family_complex_value = "Rcpp::not_compatible",
                    blocked_invalid_scale = "Rcpp::exception",
                    blocked_fractional_count = "Rcpp::exception",
                    threads_limit_invalid = "Rcpp::exception",
                    mh_argument_warning = "simpleError")
for (name in intersect(names(expected_kinds), names(cases))) {
  got <- outcome(cases[[name]])$value$class[[1]]
  if (!identical(got, expected_kinds[[name]])) {
    cat(sprintf("%s: expected %s, got %s\n", name, expected_kinds[[name]], got))
    failures <- c(failures, name)
  }
}

if (length(failures)) {
  cat("gctorture: outcomes differ for", paste(unique(failures), collapse = ", "), "\n")
  quit(status = 1)
}
cat("gctorture: all", length(cases), "cases give the same outcome under gctorture(TRUE)\n")
