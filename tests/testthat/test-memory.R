# Failing calls must release everything they hold. Each kind of failure is
# repeated 2000 times after as many warm-up calls; R's own object counts and
# the process's resident memory must stay flat. A failure that skipped the
# destructors of the call (a longjmp across C++ frames) would leave every
# Rcpp view of the call preserved: a dozen objects or more per call.
#
# The draws matrix is kept small on purpose: R takes vectors of more than
# 16 doubles from malloc, and thousands of such blocks freed in between
# other allocations fragment the C heap, so that the resident size creeps
# up for a while without any leak (valgrind shows none).

memory_fixture <- function() {
  n <- 20
  p <- 3
  X <- cbind(1, matrix(round(cos(seq_len(n * (p - 1))), 2), n, p - 1))
  list(X = X, S = diag(0.5, p), mode = c(0.1, -0.2, 0.3), R = chol(diag(0.05, p) + 0.01),
       beta = c(0.1, -0.2, 0.3), y = rep(0:3, length.out = n), w = rep(1, n), off = rep(0, n))
}
mfx <- memory_fixture()
memory_shared <- c(list(S = mfx$S, beta_mode = mfx$mode, R = mfx$R, beta_start = mfx$beta,
                        scale = 1),
                   chain_controls(n_draws = 4L, rw_scale = 0.5))
memory_builtin <- c(memory_shared, list(X = mfx$X, y = mfx$y, weights = mfx$w, offset = mfx$off,
                                        family = "poisson", theta = 1))

# A callback that runs normally twice and then fails in the given way (or
# returns what fail() gives), so that the failure happens inside a running
# chain.
failing_callback <- function(fail) {
  calls <- 0
  function(b) {
    calls <<- calls + 1
    if (calls == 3) return(fail())
    -0.5 * sum(b * b)
  }
}
failing_run <- function(fail) {
  callback_routine(c(memory_shared, list(loglik_fn = failing_callback(fail))))
}
callback_error <- function() {
  stop(structure(class = c("morvane_memory_error", "error", "condition"),
                 list(message = "failed in the callback", call = NULL)))
}
# SIGINT to this very process, then busy work until R acts on it.
callback_interrupt <- function() {
  tools::pskill(Sys.getpid(), tools::SIGINT)
  for (i in 1:1e6) NULL
}

# Each case: the failing call, and the class and message (or a pattern for
# it) every repetition must raise (NULL: no message, as for an interrupt).
memory_cases <- list(
  "conversion error" = list(
    call = function() builtin_routine(with_args(memory_builtin, X = list(1),
                                                weights = as.integer(mfx$w))),
    class = "Rcpp::not_compatible",
    message = "Not compatible with requested type: [type=list; target=double]."),
  # R's coercion of the last argument converted warns (imaginary parts
  # discarded) while the views of all the others are held; the caller turns
  # warnings into errors.
  "warning turned error in an argument's conversion" = list(
    call = function() {
      old <- options(warn = 2)
      on.exit(options(old))
      builtin_routine(with_args(memory_builtin, X = mfx$X + 1i))
    },
    class = "simpleError",
    message = "(converted from warning) imaginary parts discarded in coercion"),
  # The same in the routines of the post-processing, whose views of the
  # draws and the model matrix are made before the last argument's.
  "warning turned error in a post-processing routine's conversion" = list(
    call = function() {
      old <- options(warn = 2)
      on.exit(options(old))
      morvane:::pointwise_log_lik_cpp(matrix(0.1, 2, 3), mfx$X, mfx$off, mfx$y, mfx$w, 1L,
                                      c(1, 1), c(1, 1), FALSE, numeric(), numeric(), 1i)
    },
    class = "simpleError",
    message = "(converted from warning) imaginary parts discarded in coercion"),
  "module's own stop" = list(
    call = function() builtin_routine(with_args(memory_builtin, beta_start = c(NaN, 0, 0))),
    class = "Rcpp::exception",
    message = "Non-finite posterior at the initial coefficients."),
  "R error in the callback" = list(
    call = function() failing_run(callback_error),
    class = "morvane_memory_error",
    message = "failed in the callback"),
  "interrupt in the callback" = list(
    call = function() failing_run(callback_interrupt),
    class = "interrupt",
    message = NULL),
  # Failures while the callback's value is converted: a complex value, which
  # is refused, and R's error on a long vector.
  "complex value refused in the value's conversion" = list(
    call = function() failing_run(function() 1i),
    class = "Rcpp::not_compatible",
    message = "Not compatible with requested type: [type=complex; target=double]."),
  "long vector as the value" = list(
    call = function() failing_run(function() seq_len(2^31)),
    class = "simpleError",
    pattern = "^long vectors not supported yet: ")
)

# Class and message of what a call raised.
raised <- function(f) {
  tryCatch({
    f()
    c("no error", "")
  }, error = function(e) c(class(e)[[1]], conditionMessage(e)),
  interrupt = function(e) c(class(e)[[1]], ""))
}

# R's live objects after a full collection, and the resident set size.
memory_use <- function() {
  cells <- gc(full = TRUE)[, 1]
  status <- readLines("/proc/self/status")
  rss <- as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
  c(ncells = cells[[1]], vcells = cells[[2]], rss_kb = rss)
}

for (kind in names(memory_cases)) {
  test_that(sprintf("2000 calls failing with a %s leave memory flat", kind), {
    skip_if_not(file.exists("/proc/self/status"), "no /proc on this system")
    case <- memory_cases[[kind]]
    outcomes <- matrix("", 2, 2000)
    # R's own heap settles over the first thousand or so calls of any kind
    # (plain R errors included) before its resident size stops growing.
    for (i in 1:2000) raised(case$call)
    before <- memory_use()
    for (i in 1:2000) outcomes[, i] <- raised(case$call)
    after <- memory_use()

    # Every single call failed in the expected way, with its own class.
    expect_identical(unique(outcomes[1, ]), case$class)
    if (is.null(case$pattern)) {
      expect_identical(unique(outcomes[2, ]), if (is.null(case$message)) "" else case$message)
    } else {
      expect_length(unique(outcomes[2, ]), 1)
      expect_match(outcomes[2, 1], case$pattern)
    }

    growth <- after - before
    # One leaked object per call would be 2000 cells or more.
    expect_lt(growth[["ncells"]], 1000)
    # One leaked vector of the call (the draws, a work vector) per call
    # would be 2000 Vcells or more.
    expect_lt(growth[["vcells"]], 1000)
    # Under valgrind or a sanitizer the resident set holds the tool's own
    # bookkeeping (shadow memory, the quarantine of freed blocks); leaks
    # there are the tool's to report.
    if (!nzchar(Sys.getenv("MORVANE_UNDER_SANITIZER"))) {
      expect_lt(growth[["rss_kb"]], 8192)
    }
  })
}
