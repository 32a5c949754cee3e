# User interrupts during a long run: a forked child sends SIGINT to this
# process while a sampler runs. The runs are long enough to be interrupted
# well before they end, but finite, so a missed interrupt fails the test
# instead of hanging it.

skip_without_signals <- function() {
  skip_on_os("windows")
  skip_if_not(is.function(parallel::mcparallel) && .Platform$OS.type == "unix")
}

# Runs f() while a child process sends SIGINT to this one after `delay`
# seconds. Returns "interrupted" or "completed", and waits for the child
# so that no signal can arrive during a later test.
run_with_interrupt <- function(f, delay = 0.5) {
  parent <- Sys.getpid()
  child <- parallel::mcparallel({
    Sys.sleep(delay)
    tools::pskill(parent, tools::SIGINT)
  }, silent = TRUE)
  outcome <- tryCatch({
    f()
    "completed"
  }, interrupt = function(cnd) "interrupted")
  # If the run ended first, the signal lands here instead.
  for (attempt in 1:2) {
    settled <- tryCatch({
      parallel::mccollect(child, wait = TRUE)
      Sys.sleep(0.05)
      TRUE
    }, interrupt = function(cnd) FALSE)
    if (settled) break
  }
  outcome
}

test_that("a long built-in run stops with R's interrupt and R carries on", {
  skip_without_signals()
  fx <- sampler_fixture("gaussian")
  set.seed(41)
  before <- .Random.seed
  res <- NULL
  # 4e7 iterations: tens of seconds if the interrupt were never seen.
  outcome <- run_with_interrupt(function() {
    res <<- run_builtin(fx, n_draws = 40, thin = 1000000L, rw_scale = 0.2)
  })
  expect_identical(outcome, "interrupted")
  expect_null(res)
  # The generator state was written back: the interrupted run's draws count.
  expect_false(identical(.Random.seed, before))

  short <- with_seed_state(42, function() run_builtin(fx, n_draws = 10, rw_scale = 0.2))
  reference <- with_seed_state(42, function() run_reference(fx, n_draws = 10, rw_scale = 0.2))
  expect_equal(short$value, reference$value, tolerance = 1e-10)
})

test_that("an interrupt while the callback runs leaves R usable", {
  skip_without_signals()
  fx <- sampler_fixture("gaussian")
  entered <- 0
  finished <- 0
  # The callback interrupts its own process at its 50th call and then waits,
  # so the interrupt is always taken inside the R function, never at the
  # sampler's own poll.
  slow <- function(b) {
    entered <<- entered + 1
    if (entered == 50) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(5)
    }
    finished <<- finished + 1
    -sum(b * b)
  }
  set.seed(43)
  before <- .Random.seed
  outcome <- tryCatch({
    callback_routine(c(fx[c("S", "beta_mode", "R", "beta_start")],
                       list(scale = 1, loglik_fn = slow),
                       chain_controls(n_draws = 100L, thin = 1000L)))
    "completed"
  }, interrupt = function(cnd) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_identical(entered, 50)
  expect_identical(finished, 49)
  expect_false(identical(.Random.seed, before))

  set.seed(44)
  res <- callback_routine(c(fx[c("S", "beta_mode", "R", "beta_start")],
                            list(scale = 1, loglik_fn = function(b) -sum(b * b)),
                            chain_controls(n_draws = 5L, rw_scale = 0.2)))
  expect_identical(dim(res$bs), c(5L, 3L))
  expect_true(all(is.finite(res$bs)))
})
