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
# The sampler on the joint parameter (coefficients and the log of sigma or
# of theta), its totals, and the same over rows held by evaluators as the
# nodes of a cluster keep them. The totals are formed once, outside torture.
glm <- function(name) getFromNamespace(name, "morvane")
totals_sigma <- glm("glm_totals_cpp")(list(glm("glm_totals_states_cpp")(y_gauss, w, "sigma")))
totals_theta <- glm("glm_totals_cpp")(
  list(glm("glm_totals_states_cpp")(y_count, w, "reciprocal_dispersion")))
states_theta <- glm("glm_totals_states_cpp")(y_count, w, "reciprocal_dispersion")
B3 <- cbind(c(0.1, -0.2, 0), c(0.3, 0.1, 0.2))
R3 <- chol(diag(c(0.2, 0.3, 0.1)))
P2 <- matrix(c(1, 0.2, 0.2, 2), 2)
glm_lp <- function(family, aux, totals, y, location = numeric(), precision = matrix(0, 0, 0),
                   threads = 2L, B = B3)
  glm("glm_log_posterior_cpp")(X, y, w, off, family, 1, aux, location, precision, 0.5, totals,
                               B, threads)
glm_mh <- function(family, aux, totals, y, location = numeric(), precision = matrix(0, 0, 0),
                   rw_scale = 0.5, threads = 2L, batch = 3L)
  glm("sampling_mh_glm_cpp")(X, y, w, off, family, 1, aux, location, precision, 0.5, totals,
                             c(0.1, -0.2, 0), R3, c(0.1, -0.2, 0), 5L, 3L, 2L, 4, rw_scale,
                             threads, batch)
# Parts of rows split over two evaluators, at unit scale.
sharded_parts_fn <- function(family, y) {
  evs <- list(glm("shard_evaluator_cpp")(X[1:8, ], y[1:8], w[1:8], off[1:8], family, 1, 1, 4L, 2L),
              glm("shard_evaluator_cpp")(X[9:n, ], y[9:n], w[9:n], off[9:n], family, 1, 1, 4L, 1L))
  function(B) lapply(evs, glm("shard_states_cpp"), B = B)
}
sharded_walk_fn <- function(family, y) {
  walks <- list(glm("shard_walk_cpp")(X[1:8, ], y[1:8], w[1:8], off[1:8], family, 1, 1, 3L, 2L),
                glm("shard_walk_cpp")(X[9:n, ], y[9:n], w[9:n], off[9:n], family, 1, 1, 3L, 1L))
  function(msg) lapply(walks, glm("shard_walk_step_cpp"), message = msg)
}
sharded_glm_mh <- function(parts_fn, walk_batch = 0L, walk_fn = function(msg) stop("no walk"),
                           rw_scale = 0.5)
  glm("sampling_mh_sharded_glm_cpp")("sigma", numeric(), matrix(0, 0, 0), 0.5, totals_sigma,
                                     c(0.1, -0.2, 0), R3, c(0.1, -0.2, 0), 5L, 3L, 2L, 4,
                                     rw_scale, 3L, parts_fn, walk_batch, walk_fn)
packed <- glm("exact_cross_packed_cpp")(X, w + 0.25)
# Draws x observations post-processing: 3 draws of the 2 coefficients.
Bd <- rbind(beta, mode, c(-0.1, 0.3))
S3 <- c(1, 1.5, 0.5)
succ <- pmin(y_count, 3)
fail <- 3 - succ
lconst <- lchoose(3, succ)

cases <- c(cases, list(
  glm_totals_states = function() glm("glm_totals_states_cpp")(y_gauss, w, "sigma"),
  glm_totals_states_theta = function() glm("glm_totals_states_cpp")(y_count, w, "reciprocal_dispersion"),
  glm_totals_states_bad = function() glm("glm_totals_states_cpp")(y_gauss, c(NaN, w[-1]), "sigma"),
  glm_totals_merge = function() glm("glm_totals_cpp")(list(states_theta, states_theta)),
  glm_totals_hostile = function() glm("glm_totals_cpp")(list(list(1, 2, 3))),
  glm_lp_sigma = function() glm_lp("gaussian", "sigma", totals_sigma, y_gauss),
  glm_lp_theta_prior = function()
    glm_lp("nb", "reciprocal_dispersion", totals_theta, y_count, c(0, 0.1), P2),
  glm_lp_invalid_threads = function() glm_lp("gaussian", "sigma", totals_sigma, y_gauss, threads = 0L),
  glm_lp_wrong_rows = function() glm_lp("gaussian", "sigma", totals_sigma, y_gauss, B = B3[1:2, ]),
  mh_glm_sigma = function() glm_mh("gaussian", "sigma", totals_sigma, y_gauss),
  mh_glm_theta = function()
    glm_mh("nb", "reciprocal_dispersion", totals_theta, y_count, c(0, 0.1), P2, threads = 1L),
  mh_glm_passes = function() glm_mh("gaussian", "sigma", totals_sigma, y_gauss, rw_scale = 0),
  mh_glm_bad_totals = function() glm_mh("gaussian", "sigma", totals_theta, y_gauss),
  sharded_glm_lp = function()
    glm("sharded_glm_log_posterior_cpp")("sigma", numeric(), matrix(0, 0, 0), 0.5, totals_sigma,
                                         B3, sharded_parts_fn("gaussian", y_gauss)(B3[1:2, ])),
  sharded_glm_lp_bad_parts = function()
    glm("sharded_glm_log_posterior_cpp")("sigma", numeric(), matrix(0, 0, 0), 0.5, totals_sigma,
                                         B3, list(1)),
  mh_sharded_glm_passes = function() sharded_glm_mh(sharded_parts_fn("gaussian", y_gauss)),
  mh_sharded_glm_walk = function()
    sharded_glm_mh(function(B) stop("no pass"), 3L, sharded_walk_fn("gaussian", y_gauss)),
  mh_sharded_glm_bad_parts = function() sharded_glm_mh(function(B) list(B)),
  mh_sharded_glm_parts_error = function()
    sharded_glm_mh(function(B) stop(structure(class = c("morvane_gctorture_error", "error",
                                                        "condition"),
                                              list(message = "failed on purpose", call = NULL)))),
  mh_sharded_walk = function()
    glm("sampling_mh_sharded_cpp")(S, mode, R, beta, 1, 5L, 3L, 2L, 4, 0.5, 3L,
                                   function(B) stop("no pass"), 3L,
                                   sharded_walk_fn("poisson", y_count)),
  sharded_log_posterior = function()
    glm("sharded_log_posterior_cpp")(S, rbind(beta, mode), 1,
                                     sharded_parts_fn("poisson", y_count)(rbind(beta, mode))),
  shard_score = function()
    glm("shard_score_cpp")(X, drop(X %*% beta), beta, y_count, w, off, "poisson", 1, 1),
  exact_rows_product = function() glm("exact_rows_product_cpp")(X, beta),
  exact_cross_states = function() glm("exact_cross_states_cpp")(X, NULL, w + 0.25),
  exact_cross_states_v = function() glm("exact_cross_states_cpp")(X, y_gauss, NULL),
  merge_states = function()
    glm("merge_states_cpp")(list(glm("exact_cross_states_cpp")(X, y_gauss, NULL)), 2L),
  exact_gram = function() glm("exact_gram_cpp")(X, w + 0.25),
  exact_gram_dimensions = function() glm("exact_gram_cpp")(X, w[-1]),
  exact_cross_packed = function() glm("exact_cross_packed_cpp")(X, w + 0.25),
  merge_packed_gram = function() glm("merge_packed_gram_cpp")(list(packed, packed), 2L),
  merge_packed_gram_hostile = function()
    glm("merge_packed_gram_cpp")(list(packed[-length(packed)]), 2L),
  linear_predictor_draws = function() glm("linear_predictor_draws_cpp")(Bd, X, off, 1L, TRUE),
  pointwise_nb = function()
    glm("pointwise_log_lik_cpp")(Bd, X, off, y_count, w, 4L, S3, c(2, 3, 4), FALSE,
                                 numeric(), numeric(), numeric()),
  pointwise_binomial = function()
    glm("pointwise_log_lik_cpp")(Bd, X, off, succ / 3, w * 3, 2L, S3, S3, FALSE, succ, fail,
                                 lconst),
  pointwise_gaussian_integer_inputs = function()
    glm("pointwise_log_lik_cpp")(Bd, X, as.integer(off), as.integer(y_count), as.integer(w), 0L,
                                 S3, S3, TRUE, numeric(), numeric(), numeric()),
  pointwise_dimensions = function()
    glm("pointwise_log_lik_cpp")(Bd, X, off, y_count[-1], w, 1L, S3, S3, FALSE,
                                 numeric(), numeric(), numeric()),
  simulate_draws = function() glm("simulate_draws_cpp")(Bd, X, off, 4L, c(0, w[-1]), S3, S3),
  simulate_draws_dimensions = function() glm("simulate_draws_cpp")(Bd, X, off, 4L, w, S3[-1], S3),
  r2_moments = function() glm("r2_moments_cpp")(Bd, X, off, rep(1, n), 1L, S3, S3),
  pointwise_relative_eff = function()
    glm("pointwise_relative_eff_cpp")(Bd, X, off, succ / 3, w * 3, 2L, S3, S3, FALSE, succ,
                                      fail, lconst, 1L),
  pointwise_relative_eff_chains = function()
    glm("pointwise_relative_eff_cpp")(Bd, X, off, succ / 3, w * 3, 2L, S3, S3, FALSE, succ,
                                      fail, lconst, 2L),
  non_whole_counts = function() glm("non_whole_counts_cpp")(y_count + c(0.5, rep(0, n - 1))),
  non_whole_counts_integer = function() glm("non_whole_counts_cpp")(as.integer(y_count)),
  take_interrupt_none = function() glm("take_interrupt_cpp")(),
  # Summaries of the draws and the batch evaluators used around a run.
  mixing_diagnostics = function()
    glm("mixing_diagnostics_cpp")(cbind(sin(1:12), cos(1:12)), 2L, 2L),
  mixing_diagnostics_invalid = function()
    glm("mixing_diagnostics_cpp")(cbind(sin(1:12), cos(1:12)), 5L, 2L),
  column_summaries = function()
    glm("column_summaries_cpp")(cbind(sin(1:12), cos(1:12)), c(2, 1), c(0.1, 0.5, 0.9)),
  draws_fingerprint = function() glm("draws_fingerprint_cpp")(cbind(sin(1:12), 1:12), rep(1:2, 6)),
  log_posterior_batch = function()
    glm("sampling_log_posterior_batch_cpp")(X, S, rbind(beta, mode), y_count, w, off, "poisson", 1,
                                            1, 2L),
  callback_log_posterior = function()
    glm("sampling_callback_log_posterior_cpp")(S, beta, 1, loglik)
))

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
                    mh_argument_warning = "simpleError",
                    glm_totals_states_bad = "Rcpp::exception",
                    glm_totals_hostile = "Rcpp::exception",
                    glm_lp_invalid_threads = "Rcpp::exception",
                    glm_lp_wrong_rows = "Rcpp::exception",
                    mh_glm_bad_totals = "Rcpp::exception",
                    sharded_glm_lp_bad_parts = "Rcpp::exception",
                    mh_sharded_glm_bad_parts = "Rcpp::exception",
                    mh_sharded_glm_parts_error = "morvane_gctorture_error",
                    exact_gram_dimensions = "Rcpp::exception",
                    merge_packed_gram_hostile = "Rcpp::exception",
                    pointwise_dimensions = "Rcpp::exception",
                    simulate_draws_dimensions = "Rcpp::exception",
                    pointwise_relative_eff_chains = "Rcpp::exception",
                    mixing_diagnostics_invalid = "Rcpp::exception")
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
