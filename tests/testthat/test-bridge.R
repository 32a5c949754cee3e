# The .Call bridge: argument conversion, its messages and error classes, the
# order in which arguments are converted, and the shape of the result.

test_that("integer and logical inputs give the same result as the equal doubles", {
  X_int <- matrix(c(1L, 1L, 1L, 1L, 1L, 2L, -1L, 0L, 3L, 1L), 5, 2)
  reference <- call_with(X = X_int * 1, y = c(0, 2, 1, 5, 3), weights = c(1, 0, 1, 1, 0),
                         offset = c(0, 1, -1, 0, 2), beta = c(0, 1))
  cases <- list(
    list(y = c(0L, 2L, 1L, 5L, 3L)),
    list(weights = c(TRUE, FALSE, TRUE, TRUE, FALSE)),
    list(offset = c(0L, 1L, -1L, 0L, 2L)),
    list(beta = 0:1),
    list(X = X_int),
    list(X = X_int, y = c(0L, 2L, 1L, 5L, 3L), weights = c(TRUE, FALSE, TRUE, TRUE, FALSE),
         offset = c(0L, 1L, -1L, 0L, 2L), beta = 0:1)
  )
  for (case in cases) {
    args <- utils::modifyList(list(X = X_int * 1, y = c(0, 2, 1, 5, 3),
                                   weights = c(1, 0, 1, 1, 0), offset = c(0, 1, -1, 0, 2),
                                   beta = c(0, 1)), case)
    expect_identical(do.call(call_with, args), reference, info = names(case))
  }
  expect_length(reference$gradient, 2)
})

test_that("a matrix given as a vector keeps its column-major data", {
  # beta and the response may carry a "dim" attribute: only their data is used.
  reference <- call_with()
  args <- bridge_args()
  expect_identical(call_with(beta = matrix(args$beta, 1, 2), y = matrix(args$y, 5, 1)),
                   reference)
})

test_that("unacceptable vector, matrix and scalar arguments fail with the bridge's messages", {
  vec <- "Not compatible with requested type: [type=%s; target=%s]."
  cases <- list(
    list(list(X = c(1, 2, 3, 4, 5)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(list(X = NULL), sprintf(vec, "NULL", "double")),
    list(list(X = list(1, 2)), sprintf(vec, "list", "double")),
    list(list(beta = NULL), sprintf(vec, "NULL", "double")),
    list(list(y = list(1, 2, 3, 4, 5)), sprintf(vec, "list", "double")),
    list(list(weights = rep("1", 5)), sprintf(vec, "character", "double")),
    list(list(offset = NULL), sprintf(vec, "NULL", "double")),
    list(list(scale = numeric(0)), "Expecting a single value: [extent=0]."),
    list(list(theta = c(1, 2)), "Expecting a single value: [extent=2]."),
    list(list(gradient = logical(0)), "Expecting a single value: [extent=0]."),
    list(list(gradient = c(TRUE, TRUE)), "Expecting a single value: [extent=2]."),
    list(list(scale = "1"), sprintf(vec, "character", "double")),
    list(list(theta = list(1)), sprintf(vec, "list", "double")),
    list(list(gradient = "yes"), sprintf(vec, "character", "logical")),
    list(list(family = factor("poisson")),
         "Expecting a single string value: [type=integer; extent=1]."),
    list(list(family = 1), "Expecting a single string value: [type=double; extent=1]."),
    list(list(family = c("poisson", "gaussian")),
         "Expecting a single string value: [type=character; extent=2]."),
    list(list(family = character(0)),
         "Expecting a single string value: [type=character; extent=0].")
  )
  for (case in cases) {
    class <- if (length(case) > 2) case[[3]] else "Rcpp::not_compatible"
    expect_cpp_error(do.call(call_with, case[[1]]), case[[2]], class)
  }
})

test_that("the evaluator's own checks raise Rcpp::exception errors", {
  dims <- "Sampling likelihood dimensions do not match."
  unsupported <- "Unsupported sampling likelihood."
  args <- bridge_args()
  cases <- list(
    list(list(beta = c(args$beta, 0)), dims),
    list(list(beta = args$beta[1]), dims),
    list(list(y = args$y[-1]), dims),
    list(list(weights = c(args$weights, 1)), dims),
    list(list(offset = args$offset[-5]), dims),
    # The dimensions are tested before the family name is looked up.
    list(list(offset = args$offset[-5], family = "Poisson"), dims),
    list(list(family = NA_character_), unsupported),
    list(list(family = "Poisson"), unsupported),
    list(list(family = "poisson "), unsupported),
    list(list(family = " gaussian"), unsupported),
    list(list(family = "pois"), unsupported),
    list(list(family = "negbin"), unsupported),
    list(list(family = ""), unsupported)
  )
  for (case in cases) {
    expect_cpp_error(do.call(call_with, case[[1]]), case[[2]], "Rcpp::exception")
  }
})

test_that("the condition carries the message, call and cppstack fields", {
  err <- caught_error(call_with(y = 1))
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  expect_identical(err$message, "Sampling likelihood dimensions do not match.")
})

test_that("gradient is a flag: NA and any non-zero number are true, 0 is false", {
  cases <- list(list(NA, TRUE), list(NA_real_, TRUE), list(0, FALSE), list(0L, FALSE),
                list(FALSE, FALSE), list(2, TRUE), list(-1L, TRUE), list(0.5, TRUE))
  reference <- call_with(gradient = TRUE)
  for (case in cases) {
    res <- call_with(gradient = case[[1]])
    info <- deparse(case[[1]])
    expect_identical(res$value, reference$value, info = info)
    expect_identical(res$gradient, if (case[[2]]) reference$gradient else numeric(0),
                     info = info)
  }
})

test_that("arguments are converted from the last to the first", {
  vec <- "Not compatible with requested type: [type=%s; target=%s]."
  cases <- list(
    list(list(X = c(1, 2), gradient = "yes"), sprintf(vec, "character", "logical")),
    list(list(y = NULL, family = 2), "Expecting a single string value: [type=double; extent=1]."),
    list(list(X = c(1, 2), beta = list()), sprintf(vec, "list", "double")),
    list(list(scale = c(1, 2), theta = "a"), sprintf(vec, "character", "double")),
    list(list(family = 1, scale = numeric(0)), "Expecting a single value: [extent=0]."),
    list(list(weights = NULL, offset = list()), sprintf(vec, "list", "double"))
  )
  for (case in cases) {
    expect_cpp_error(do.call(call_with, case[[1]]), case[[2]])
  }
})

test_that("a stop function in the global environment does not change the errors", {
  assign("stop", function(...) base::stop("hijacked", call. = FALSE), envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_cpp_error(call_with(y = 1), "Sampling likelihood dimensions do not match.",
                   "Rcpp::exception")
  expect_cpp_error(call_with(X = 1), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(call_with(scale = "a"),
                   "Not compatible with requested type: [type=character; target=double].")
})

test_that("the routines take the documented arguments in the documented order", {
  # R itself refuses a .Call with another number of arguments than the
  # registered one (test-registration.R checks the counts); what the package
  # decides is the names and their order, the same in every R wrapper.
  documented <- list(
    sampling_likelihood_cpp = c("X", "beta", "y", "weights", "offset", "family", "scale",
                                "theta", "gradient"),
    sampling_mh_cpp = c("X", "S", "beta_mode", "R", "beta_start", "y", "weights", "offset",
                        "family", "scale", "theta", "n_draws", "burnin", "thin", "df",
                        "rw_scale"),
    sampling_mh_family_cpp = c("S", "beta_mode", "R", "beta_start", "scale", "n_draws",
                               "burnin", "thin", "df", "rw_scale", "loglik_fn"))
  documented$sampling_mh_blocked_cpp <- c(documented$sampling_mh_cpp, "threads", "batch")
  for (nm in names(documented)) {
    fn <- get(nm, envir = asNamespace("morvane"))
    expect_identical(names(formals(fn)), documented[[nm]], info = nm)
    # the wrapper hands every argument on, in its own order
    call <- body(fn)[[2L]]
    expect_identical(as.character(call[[2L]]), paste0("_morvane_", nm), info = nm)
    expect_identical(vapply(as.list(call)[-(1:2)], deparse, ""), documented[[nm]], info = nm)
  }
})

test_that("the result is a list of value and gradient with only a names attribute", {
  for (gradient in c(TRUE, FALSE)) {
    res <- likelihood_routine(list(X = matrix(c(1, 2), 2, 1), beta = 0.5, y = c(1, -1),
                                   weights = c(1, 1), offset = c(0, 0), family = "gaussian",
                                   scale = 1, theta = 1, gradient = gradient))
    expect_type(res, "list")
    expect_identical(attributes(res), list(names = c("value", "gradient")))
    expect_type(res$value, "double")
    expect_length(res$value, 1)
    expect_null(attributes(res$value))
    expect_type(res$gradient, "double")
    # r = y - e = (0.5, -2); value -(0.25 + 4) / 2, gradient 1 * 0.5 + 2 * -2.
    expect_equal(res$value, -2.125, tolerance = 1e-15)
    expect_equal(res$gradient, if (gradient) -3.5 else numeric(0), tolerance = 1e-15)
  }
})

test_that("the samplers convert their arguments from the last to the first", {
  vec <- "Not compatible with requested type: [type=%s; target=%s]."
  fn <- paste0("Cannot convert object to a function: [type=character; ",
               "target=CLOSXP, SPECIALSXP, or BUILTINSXP].")
  set.seed(1)
  expect_cpp_error(run_sampler(X = c(1, 2), rw_scale = "a"), sprintf(vec, "character", "double"))
  expect_cpp_error(run_sampler(X = c(1, 2)), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(run_sampler(family = 1, n_draws = "10"), sprintf(vec, "character", "integer"))
  expect_cpp_error(run_sampler(burnin = c(0L, 1L)), "Expecting a single value: [extent=2].")
  # The blocked sampler's two extra arguments come last, so they go first.
  expect_cpp_error(run_blocked_sampler(X = c(1, 2), batch = "a"),
                   sprintf(vec, "character", "integer"))
  expect_cpp_error(run_blocked_sampler(X = c(1, 2), threads = 0L, batch = 0L),
                   "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(run_blocked_sampler(threads = integer(), rw_scale = "a"),
                   "Expecting a single value: [extent=0].")
  expect_cpp_error(run_family_sampler(loglik_fn = "sum"), fn)
  expect_cpp_error(run_family_sampler(S = 1, loglik_fn = "sum"), fn)
  expect_cpp_error(run_family_sampler(S = 1), "Not a matrix.", "Rcpp::not_a_matrix")
})

test_that("a fractional count is refused, not truncated, and builtins are functions", {
  set.seed(2)
  # R's coercion would make 10.9 draws 10; the routines refuse it instead.
  for (arg in c("n_draws", "burnin", "thin")) {
    args <- list(10.9)
    names(args) <- arg
    msg <- sprintf("Invalid compiled sampler inputs. `%s` must be a whole number, not 10.9.", arg)
    expect_error(do.call(run_sampler, args), msg, fixed = TRUE)
    expect_error(do.call(run_family_sampler, args), msg, fixed = TRUE)
  }
  expect_identical(dim(run_sampler(n_draws = 10)$bs), c(10L, 2L))
  # The same rule in every routine that takes a count: the glm sampler's
  # counts, threads and batch, and the shard routines'.
  X <- cbind(1, c(-1, 0, 1, 2))
  y <- c(0.5, 1, 2, 2.5)
  w <- rep(1, 4)
  totals <- morvane:::glm_totals_cpp(list(morvane:::glm_totals_states_cpp(y, w, "sigma")))
  glm_run <- function(n_draws = 5, burnin = 0, thin = 1, threads = 1, batch = 4) {
    morvane:::sampling_mh_glm_cpp(X, y, w, rep(0, 4), "gaussian", 1, "sigma", numeric(),
                                  matrix(0, 0, 0), 0, totals, c(1, 0.5, 0), diag(3),
                                  c(1, 0.5, 0), n_draws, burnin, thin, 10, 0.1, threads,
                                  batch)
  }
  for (arg in c("n_draws", "burnin", "thin", "threads", "batch")) {
    args <- list(2.9)
    names(args) <- arg
    expect_error(do.call(glm_run, args),
                 sprintf("Invalid compiled sampler inputs. `%s` must be a whole number, not 2.9.",
                         arg), fixed = TRUE)
  }
  expect_identical(dim(glm_run(n_draws = 5)$bs), c(5L, 3L))
  expect_error(morvane:::kept_walk_batch_cpp(100, 2, 2.9),
               "`batch` must be a whole number, not 2.9.", fixed = TRUE)
  expect_error(morvane:::glm_log_posterior_cpp(X, y, w, rep(0, 4), "gaussian", 1, "sigma",
                                               numeric(), matrix(0, 0, 0), 0, totals,
                                               matrix(0, 3, 1), 1.5),
               "`threads` must be a whole number, not 1.5.", fixed = TRUE)
  # A builtin function is accepted as the log-likelihood like a closure.
  expect_identical(dim(run_family_sampler(loglik_fn = sum)$bs), c(10L, 2L))
})

test_that("the routines refuse values that no model is meant for", {
  base <- list(X = cbind(1, c(-1, 0, 1, 2)), S = matrix(0, 2, 2), beta_mode = c(0, 0),
               R = diag(2), beta_start = c(0, 0), y = c(0, 1, 2, 3), weights = rep(1, 4),
               offset = rep(0, 4), family = "poisson", scale = 1, theta = 1, n_draws = 5L,
               burnin = 0L, thin = 1L, df = 5, rw_scale = 0)
  cases <- list(
    list(list(scale = -1), "`scale` must be positive and finite, not -1."),
    list(list(scale = 0), "`scale` must be positive and finite, not 0."),
    list(list(scale = Inf), "`scale` must be positive and finite, not inf."),
    list(list(scale = NA_real_), "`scale` must be positive and finite"),
    list(list(weights = c(1, -1, 1, 1)), "`weights` must be finite and not negative; element 2"),
    list(list(weights = c(1, NaN, 1, 1)), "`weights` must be finite and not negative; element 2"),
    list(list(y = c(0, 1.5, 2, 3)), "`y` must hold counts (whole numbers, not negative); element 2"),
    list(list(y = c(0, -1, 2, 3)), "`y` must hold counts"),
    list(list(family = "nb", theta = 0), "`theta` must be positive and finite, not 0."),
    list(list(family = "nb", theta = -2), "`theta` must be positive and finite"),
    list(list(n_draws = 2.9), "`n_draws` must be a whole number, not 2.9."),
    list(list(thin = 1.5), "`thin` must be a whole number, not 1.5.")
  )
  for (case in cases) {
    args <- utils::modifyList(base, case[[1]])
    msg <- paste("Invalid compiled sampler inputs.", case[[2]])
    expect_error(builtin_routine(args), msg, fixed = TRUE, class = "Rcpp::exception")
    expect_error(blocked_routine(c(args, threads = 1L, batch = 4L)), msg, fixed = TRUE)
  }
  # What stays accepted: zero weights, whose response is ignored (NA too);
  # fractional responses where no count is meant.
  ok <- list(list(weights = c(1, 0, 1, 1), y = c(0, NA, 2, 3)),
             list(family = "gaussian", y = c(0.5, -1, 2, 3)),
             list(family = "binomial", y = c(0, 0.25, 1, 0.5), weights = c(1, 4, 1, 2)),
             list(n_draws = 3))
  for (case in ok) {
    set.seed(1)
    expect_identical(dim(builtin_routine(utils::modifyList(base, case))$bs),
                     c(if (is.null(case$n_draws)) 5L else 3L, 2L))
  }
})
