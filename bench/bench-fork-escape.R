# Interrupts at random moments of runs on forked workers: does a worker
# ever go on running the caller's code (an escape), and is any worker left
# alive after its run (an orphan)?
#
#   Rscript bench/bench-fork-escape.R [--runs=N]
#
# Each run is mh_sample_loglik(chains = 2, cores = 2) with a callback
# log-likelihood, and a SIGINT to this process 20 to 160 ms after it
# starts (sent by a forked helper, so that it lands anywhere: in the fork
# itself, in the segment loop, in the wind-down). A process other than this
# one that reaches the code after the call has escaped: it leaves a mark
# and kills itself, and is counted. After each run the children of this
# process that are still alive are counted as orphans (the signal's helper
# excepted) and killed. Nothing here passes or fails; it prints the counts.
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[1L])) else default
}
runs <- arg_value("runs", 1000)
suppressPackageStartupMessages(library(morvane))
cat(sprintf("morvane from %s; %d runs; %s cores; load average %s\n", find.package("morvane"),
            runs, parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))

master <- Sys.getpid()
marks <- tempfile("escapes-")
dir.create(marks)
mode <- c(0.2, -0.1)
V <- diag(c(0.05, 0.05))
ll <- function(b) -sum((b - mode)^2 / 0.1)

# The live children of this process (zombies, ended but not yet
# collected, are not running anything and are left out).
children <- function() {
  pids <- as.integer(list.files("/proc", "^[0-9]+$"))
  live <- vapply(pids, function(pid) {
    stat <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"))),
                     error = function(e) "")
    f <- strsplit(sub("^.*\\) ", "", stat[1L]), " ")[[1L]]
    length(f) >= 2L && f[1L] != "Z" && identical(as.integer(f[2L]), master)
  }, logical(1))
  pids[live]
}

outcomes <- c(result = 0, interrupted = 0, other = 0)
orphans <- 0
started <- proc.time()[[3L]]
# One run under a signal; its outcome. The escape check comes first thing
# after the call.
one_run <- function() {
  delay <- runif(1, 0.02, 0.16)
  helper <- parallel::mcparallel({
    Sys.sleep(delay)
    tools::pskill(master, tools::SIGINT)
  }, silent = TRUE)
  on.exit(take_signal(helper))
  got <- tryCatch(
    suppressWarnings(mh_sample_loglik(ll, mode = mode, V = V, df = 6, n_draws = 3000,
                                      chains = 2, cores = 2, progress = FALSE)),
    interrupt = function(cnd) "interrupted",
    error = function(e) conditionMessage(e))
  if (Sys.getpid() != master) {
    file.create(file.path(marks, Sys.getpid()))
    tools::pskill(Sys.getpid(), tools::SIGKILL)
  }
  if (inherits(got, "morvane_mh")) "result" else if (identical(got, "interrupted")) {
    "interrupted"
  } else {
    cat("  run ended with:", format(got), "\n")
    "other"
  }
}

# The helper's signal may land after the run: it is taken here.
take_signal <- function(helper) {
  for (attempt in 1:5) {
    done <- tryCatch({
      parallel::mccollect(helper, wait = TRUE)
      Sys.sleep(0.01)
      TRUE
    }, interrupt = function(cnd) FALSE)
    if (done) break
  }
  helper_pids <<- c(helper_pids, helper$pid)
}

helper_pids <- integer()
for (r in seq_len(runs)) {
  key <- tryCatch(one_run(), interrupt = function(cnd) {
    cat("  an interrupt outside the run\n")
    "other"
  })
  outcomes[key] <- outcomes[key] + 1
  left <- setdiff(children(), helper_pids)
  if (length(left)) {
    Sys.sleep(0.5) # a worker killed at the run's end may still be going away
    left <- setdiff(children(), helper_pids)
    for (pid in left) {
      cat(sprintf("  run %d left process %d: %s\n", r, pid, paste(tryCatch(
        readLines(file.path("/proc", pid, "stat"), warn = FALSE), error = function(e) "gone"))))
    }
    orphans <- orphans + length(left)
    for (pid in left) tools::pskill(pid, tools::SIGKILL)
  }
  if (r %% 100 == 0) {
    cat(sprintf("%5d runs, %.0f s: %d escapes, %d orphans\n", r,
                proc.time()[[3L]] - started, length(list.files(marks)), orphans))
  }
}
Sys.sleep(1)
cat(sprintf("\n%-22s %6s\n", "", "count"))
for (k in names(outcomes)) cat(sprintf("%-22s %6d\n", paste("runs ended:", k), outcomes[[k]]))
cat(sprintf("%-22s %6d\n%-22s %6d\n", "escapes", length(list.files(marks)), "orphans", orphans))
