# Random bad arguments for the three compiled routines. Each call draws a
# valid call and replaces up to three of its arguments by values from a
# table of bad ones; it must either return a well-formed result or fail with
# one of the errors the routines document. Anything else (another error, a
# malformed result, a crash of the whole process) fails the test.
#
# MORVANE_FUZZ_CALLS sets the number of calls per routine (default 2000) and
# MORVANE_FUZZ_SEED the seed (default 20240611). Case i of a routine is drawn
# after set.seed(seed + i), so a failing case reported as "seed s, case i"
# is replayed exactly by fuzz_case(<routine>, s, i).

fuzz_setting <- function(name, default) {
  value <- suppressWarnings(as.integer(Sys.getenv(name, "")))
  if (length(value) != 1 || is.na(value) || value < 1) default else value
}
fuzz_calls <- fuzz_setting("MORVANE_FUZZ_CALLS", 2000L)
fuzz_seed <- fuzz_setting("MORVANE_FUZZ_SEED", 20240611L)

# The documented errors: the class that leads the condition's class vector
# and the form of its message.
documented_errors <- list(
  list("Rcpp::not_compatible",
       "^Not compatible with requested type: \\[type=[a-zA-Z0-9]+; target=(double|integer|logical)\\]\\.$"),
  list("Rcpp::not_compatible", "^Expecting a single value: \\[extent=[0-9]+\\]\\.$"),
  list("Rcpp::not_compatible",
       "^Expecting a single string value: \\[type=[a-zA-Z0-9]+; extent=[0-9]+\\]\\.$"),
  list("Rcpp::not_compatible",
       "^Cannot convert object to a function: \\[type=[a-zA-Z0-9]+; target=CLOSXP, SPECIALSXP, or BUILTINSXP\\]\\.$"),
  list("Rcpp::not_a_matrix", "^Not a matrix\\.$"),
  list("Rcpp::exception", paste0("^(Invalid compiled sampler inputs|Invalid compiled family sampler inputs",
                                 "|Non-finite posterior at the initial coefficients",
                                 "|Unsupported sampling likelihood",
                                 "|Sampling likelihood dimensions do not match)\\.$")),
  # The samplers' refusals of values no model is meant for say which input.
  list("Rcpp::exception", paste0("^Invalid compiled sampler inputs\\. `(scale|theta|weights|y|",
                                 "n_draws|burnin|thin|threads|batch)` must ")),
  list("simpleError", "^cannot allocate vector of size "),
  # The fuzzed callbacks' own error, which must reach the caller unchanged,
  # and R's error when a callback broke the generator state.
  list("morvane_fuzz_error", "^the callback failed$"),
  list("simpleError", "^'\\.Random\\.seed' has wrong length$"),
  # R conditions raised while a callback's value is converted.
  list("simpleError", "^\\(converted from warning\\) imaginary parts discarded in coercion$"),
  list("simpleError", "^long vectors not supported yet: ")
)

is_documented_error <- function(e) {
  cls <- class(e)
  msg <- conditionMessage(e)
  for (d in documented_errors) {
    if (identical(cls[[1]], d[[1]]) && grepl(d[[2]], msg)) {
      rcpp <- startsWith(d[[1]], "Rcpp::")
      # A module error carries exactly the four classes of the bridge.
      return(!rcpp || identical(cls, c(d[[1]], "C++Error", "error", "condition")))
    }
  }
  FALSE
}

# Two valid shapes: p = 2, and p = 17 so that every coefficient vector and
# matrix is larger than R's small-vector pages and gets its own heap block,
# where an out-of-bounds access shows under the address sanitizer.
fuzz_fixture <- function(p) {
  n <- 20
  X <- cbind(1, matrix(round(sin(seq_len(n * (p - 1))), 2), n, p - 1))
  beta <- round(cos(seq_len(p)) / 4, 2)
  eta <- drop(X %*% beta)
  list(n = n, p = p, X = X, beta = beta, S = diag(0.5, p),
       R = chol(diag(0.05, p) + 0.01), mode = beta,
       y = list(gaussian = round(eta + sin(1:n) / 2, 2), poisson = rep(0:3, length.out = n),
                binomial = rep(c(0, 1, 1, 0), length.out = n), gamma = round(exp(eta) + 0.5, 2),
                nb = rep(c(0, 2, 5, 1), length.out = n)),
       weights = rep(c(1, 0.5), length.out = n), offset = rep(c(0, 0.1), length.out = n))
}
fuzz_fixtures <- list(fuzz_fixture(2), fuzz_fixture(17))

families <- morvane:::family_names

# Bad values for any argument, labelled for the failure report.
bad_any <- list(
  "NULL" = NULL, "list(1)" = list(1), "list()" = list(), '"a"' = "a",
  "character(0)" = character(0), "numeric(0)" = numeric(0), "integer(0)" = integer(0),
  "NA" = NA, "NA_real_" = NA_real_, "NA_integer_" = NA_integer_, "NaN" = NaN,
  "Inf" = Inf, "-Inf" = -Inf, "0" = 0, "-1" = -1, "2.5" = 2.5, "1e10" = 1e10, "-1e10" = -1e10,
  "1e308" = 1e308, "1e-300" = 1e-300, "integer.max" = .Machine$integer.max,
  "-integer.max" = -.Machine$integer.max, "c(1, 2)" = c(1, 2), "1:3" = 1:3,
  "1i" = 1i, "as.raw(1)" = as.raw(1), "TRUE" = TRUE, "FALSE" = FALSE,
  "c(TRUE, NA)" = c(TRUE, NA), 'factor("a")' = factor("a"),
  "matrix(0, 0, 0)" = matrix(0, 0, 0), "matrix(numeric(), 0, 2)" = matrix(numeric(), 0, 2),
  "matrix(numeric(), 2, 0)" = matrix(numeric(), 2, 0), "matrix(1, 2, 3)" = matrix(1, 2, 3),
  "matrix(NaN, 2, 2)" = matrix(NaN, 2, 2), "matrix(Inf, 2, 2)" = matrix(Inf, 2, 2),
  "diag(3)" = diag(3), "matrix(1L, 2, 2)" = matrix(1L, 2, 2),
  "matrix(TRUE, 2, 2)" = matrix(TRUE, 2, 2), "matrix(1i, 2, 2)" = matrix(1i, 2, 2),
  'matrix("a", 2, 2)' = matrix("a", 2, 2), "matrix(list(1, 2, 3, 4), 2)" = matrix(list(1, 2, 3, 4), 2),
  "array(1, c(2, 2, 2))" = array(1, c(2, 2, 2)), "array(1, 4)" = array(1, 4),
  "data.frame(a = 1:2)" = data.frame(a = 1:2), "sum" = sum, "function(b) 0" = function(b) 0,
  "quote(x)" = quote(x), "expression(1)" = expression(1), "globalenv()" = globalenv(),
  "rep(1, 19)" = rep(1, 19), "rep(1, 21)" = rep(1, 21), "rep(NA, 20)" = rep(NA, 20),
  "rep(Inf, 20)" = rep(Inf, 20), "rep(-1, 20)" = rep(-1, 20),
  "matrix(0.1, 20, 3)" = matrix(0.1, 20, 3), "matrix(0.1, 21, 2)" = matrix(0.1, 21, 2),
  "matrix(0.1, 17, 17)" = matrix(0.1, 17, 17), "matrix(0, 2, 2)" = matrix(0, 2, 2)
)
bad_family <- list('"Poisson"' = "Poisson", '" gaussian"' = " gaussian", '""' = "",
                   "NA_character_" = NA_character_, 'c("nb", "nb")' = c("nb", "nb"),
                   '"gaussian "' = "gaussian ", '"binomia"' = "binomia")

# Log-likelihood callbacks: well-behaved ones and ones that misbehave in
# every documented way.
good_loglik <- function(b) -0.5 * sum((b - 0.1)^2)
loglik_table <- list(
  "good" = good_loglik,
  "returns NA" = function(b) NA,
  "returns NaN" = function(b) NaN,
  "returns Inf" = function(b) Inf,
  "returns -Inf" = function(b) -Inf,
  "returns \"a\"" = function(b) "a",
  "returns list(1)" = function(b) list(1),
  "returns c(1, 2)" = function(b) c(1, 2),
  "returns NULL" = function(b) NULL,
  "returns numeric(0)" = function(b) numeric(0),
  "returns 1i" = function(b) 1i,
  "returns TRUE" = function(b) TRUE,
  "returns 1e308" = function(b) 1e308,
  "returns a function" = function(b) sum,
  "stops" = function(b) {
    stop(structure(class = c("morvane_fuzz_error", "error", "condition"),
                   list(message = "the callback failed", call = NULL)))
  },
  "stops at random" = function(b) {
    if (runif(1) < 0.3) {
      stop(structure(class = c("morvane_fuzz_error", "error", "condition"),
                     list(message = "the callback failed", call = NULL)))
    }
    good_loglik(b)
  },
  "collects garbage" = function(b) {
    gc(verbose = FALSE)
    good_loglik(b)
  },
  "sum (builtin)" = sum,
  "breaks .Random.seed" = function(b) {
    assign(".Random.seed", c(10403L, 1L), globalenv())
    good_loglik(b)
  },
  # The caller's options(warn = 2) is in force when the value is converted
  # (fuzz_case restores the option after every call).
  "returns 1i under warn = 2" = function(b) {
    options(warn = 2)
    1i
  },
  "returns a long vector" = function(b) seq_len(2^31),
  "keeps its argument" = local({
    kept <- list()
    function(b) {
      kept[[length(kept) %% 50 + 1]] <<- b
      good_loglik(b)
    }
  })
)

# A valid call of each routine, as a named argument list.
valid_args <- function(routine, fx) {
  family <- sample(families, 1)
  counts <- list(n_draws = sample(1:4, 1), burnin = sample(0:3, 1), thin = sample(1:2, 1))
  controls <- c(counts, list(df = sample(c(3, 10), 1), rw_scale = sample(c(0, 0.5), 1)))
  switch(routine,
    likelihood = list(X = fx$X, beta = fx$beta, y = fx$y[[family]], weights = fx$weights,
                      offset = fx$offset, family = family, scale = 1.2, theta = 2,
                      gradient = sample(c(TRUE, FALSE), 1)),
    mh = c(list(X = fx$X, S = fx$S, beta_mode = fx$mode, R = fx$R, beta_start = fx$beta,
                y = fx$y[[family]], weights = fx$weights, offset = fx$offset, family = family,
                scale = 1.2, theta = 2), controls),
    mh_family = c(list(S = fx$S, beta_mode = fx$mode, R = fx$R, beta_start = fx$beta, scale = 1.2),
                  controls, list(loglik_fn = sample(loglik_table, 1)[[1]])))
}

routines <- list(likelihood = likelihood_routine, mh = builtin_routine,
                 mh_family = callback_routine)

# An integer count as the bridge would read it, or NA when it could not.
as_count <- function(v) {
  if (length(v) != 1 || !(typeof(v) %in% c("logical", "integer", "double", "complex", "raw"))) {
    return(NA_integer_)
  }
  suppressWarnings(as.integer(unclass(v)))
}

# Draws case i: the arguments and a description of what was replaced.
fuzz_case_args <- function(routine, seed, i) {
  set.seed(seed + i)
  fx <- fuzz_fixtures[[sample(length(fuzz_fixtures), 1)]]
  args <- valid_args(routine, fx)
  # Now and then the valid call itself, with its randomly drawn controls.
  k <- sample(0:3, 1, prob = c(0.1, 0.5, 0.3, 0.1))
  targets <- sample(names(args), k)
  changed <- character()
  for (target in targets) {
    table <- switch(target, family = c(bad_family, bad_any), loglik_fn = c(loglik_table, bad_any),
                    bad_any)
    pick <- sample(length(table), 1)
    args[target] <- list(table[[pick]])
    changed <- c(changed, sprintf("%s = %s", target, names(table)[[pick]]))
  }
  if (routine != "likelihood") {
    counts <- vapply(args[c("n_draws", "burnin", "thin")], as_count, integer(1))
    # A valid run of this length would take far too long: start it where the
    # posterior is not finite, so that it allocates its draws and stops.
    if (!anyNA(counts) && all(counts >= 0) &&
        as.numeric(counts[["n_draws"]]) * max(counts[["thin"]], 1) + counts[["burnin"]] > 2e4) {
      args$beta_start <- rep(NaN, fx$p)
      changed <- c(changed, "beta_start = NaN (long run)")
    }
  }
  list(args = args, changed = changed, p = fx$p)
}

# NULL when the outcome of a call is acceptable, else what is wrong with it.
check_outcome <- function(routine, args, value) {
  if (inherits(value, "condition")) {
    if (is_documented_error(value)) return(NULL)
    return(sprintf("undocumented error <%s>: %s", paste(class(value), collapse = "/"),
                   conditionMessage(value)))
  }
  if (!is.list(value) || !identical(names(attributes(value)), "names")) {
    return("result is not a plain list")
  }
  if (routine == "likelihood") {
    ok <- identical(names(value), c("value", "gradient")) &&
      is.double(value$value) && length(value$value) == 1 &&
      (is.finite(value$value) || identical(value$value, -Inf)) &&
      is.double(value$gradient) && is.null(attributes(value$gradient)) &&
      length(value$gradient) %in% c(0, ncol(args$X))
    return(if (ok) NULL else "malformed likelihood result")
  }
  bs <- value$bs
  ok <- identical(names(value), c("bs", "accept", "rw.accept")) &&
    is.double(bs) && is.matrix(bs) && identical(nrow(bs), as_count(args$n_draws)) &&
    identical(ncol(bs), length(args$beta_mode)) && all(is.finite(bs)) &&
    is.double(value$accept) && length(value$accept) == 1 &&
    value$accept >= 0 && value$accept <= 1 &&
    is.double(value$rw.accept) && length(value$rw.accept) == 1 &&
    (is.na(value$rw.accept) || (value$rw.accept >= 0 && value$rw.accept <= 1))
  if (ok) NULL else "malformed sampler result"
}

# Runs case i of a routine; NULL when it passes, else a one-line report.
fuzz_case <- function(routine, seed, i) {
  case <- fuzz_case_args(routine, seed, i)
  old <- options(warn = 0)
  on.exit(options(old))
  value <- withCallingHandlers(
    tryCatch(routines[[routine]](case$args), error = function(e) e),
    # R's coercion warnings (imaginary parts, integer range) are R's own;
    # a callback that asked for warnings as errors gets them.
    warning = function(w) if (!identical(getOption("warn"), 2)) invokeRestart("muffleWarning"))
  problem <- check_outcome(routine, case$args, value)
  if (is.null(problem)) NULL else
    sprintf("seed %d, case %d (p = %d; %s): %s", seed, i, case$p,
            paste(case$changed, collapse = ", "), problem)
}

fuzz_routine <- function(routine) {
  saved <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(saved)) assign(".Random.seed", saved, globalenv()))
  failures <- character()
  for (i in seq_len(fuzz_calls)) {
    problem <- fuzz_case(routine, fuzz_seed, i)
    if (!is.null(problem)) failures <- c(failures, problem)
  }
  failures
}

# After thousands of failed calls, the same valid calls must still give
# exactly what they gave before, and R must still collect garbage.
healthy_reference <- function() {
  fx <- fuzz_fixtures[[2]]
  controls <- chain_controls(n_draws = 5L, burnin = 2L, thin = 2L, df = 5, rw_scale = 0.3)
  shared <- list(S = fx$S, beta_mode = fx$mode, R = fx$R, beta_start = fx$beta, scale = 1)
  set.seed(99)
  list(likelihood_routine(list(X = fx$X, beta = fx$beta, y = fx$y$poisson, weights = fx$weights,
                               offset = fx$offset, family = "poisson", scale = 1, theta = 1,
                               gradient = TRUE)),
       builtin_routine(c(shared, controls, list(X = fx$X, y = fx$y$nb, weights = fx$weights,
                                                offset = fx$offset, family = "nb", theta = 2))),
       callback_routine(c(shared, controls, list(loglik_fn = good_loglik))),
       .Random.seed)
}

# Taken before any fuzzed call, for the comparison after them.
before_fuzz <- healthy_reference()

test_that("the reference calls are well formed and repeatable before the fuzzing", {
  expect_null(check_outcome("likelihood", list(X = fuzz_fixtures[[2]]$X), before_fuzz[[1]]))
  shape <- list(n_draws = 5L, beta_mode = fuzz_fixtures[[2]]$mode)
  expect_null(check_outcome("mh", shape, before_fuzz[[2]]))
  expect_null(check_outcome("mh_family", shape, before_fuzz[[3]]))
  # the same seed gives the same draws and leaves the same generator state
  expect_identical(healthy_reference(), before_fuzz)
})

for (routine in names(routines)) {
  test_that(sprintf("%s: %d random bad calls each give a result or a documented error",
                    routine, fuzz_calls), {
    failures <- fuzz_routine(routine)
    expect(length(failures) == 0,
           sprintf("%d of %d calls failed; replay with fuzz_case(\"%s\", seed, case):\n%s",
                   length(failures), fuzz_calls, routine,
                   paste(utils::head(failures, 20), collapse = "\n")))
  })
}

test_that("R is healthy after the fuzzing", {
  expect_identical(healthy_reference(), before_fuzz)
  expect_silent(gc())
  # The error machinery still works as documented.
  fx <- fuzz_fixtures[[1]]
  expect_error(likelihood_routine(list(X = fx$X, beta = fx$beta, y = fx$y$gaussian,
                                       weights = fx$weights, offset = fx$offset,
                                       family = "Gaussian", scale = 1, theta = 1,
                                       gradient = TRUE)),
               "Unsupported sampling likelihood.", fixed = TRUE, class = "Rcpp::exception")
})
