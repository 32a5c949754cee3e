# Interrupts sent to this process during a run, for the tests that check
# what a run does with them.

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
