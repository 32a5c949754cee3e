# Chains on forked processes ([parallel::mcparallel()]), at most `cores` at
# a time, as an executor of the run's loop (see R/exec-loop.R). The workers
# share this process's memory, the model matrix included, so the
# definition goes to them as it is. Their completed segments arrive as
# files in the run's directory, read as the run polls; their stop is a file
# there; a worker that ends is collected with mccollect(), and one that is
# still busy when the run ends is killed, after its last files are read.
#
# A forked child is a copy of this process, its stack included: the
# caller's frames and its handlers of conditions and restarts are all there
# in the child too. An interrupt or a condition that left the worker's own
# code would go on running the caller's script in the child, as a second
# master. So the fork is made with interrupts held (an interrupt pending
# then stays with this process), and the child takes interrupts only inside
# forked_worker(), whose handlers catch them, and leaves by _exit whatever
# happens.
forked_executor <- function(def, exec, st, plan) {
  cores <- min(exec$cores, def$chains)
  dir <- tempfile("morvane-run-")
  dir.create(dir)
  stop_file <- file.path(dir, "stop")
  jobs <- list() # by chain, the running ones
  forked <- integer() # every worker's process, for the check on the way out
  where_of <- function(pid) sprintf("forked worker process %s", pid)
  # A worker's answer as the run's loop takes it.
  answer <- function(k, r, where) {
    if (is.null(r) || !is.list(r)) {
      return(list(k = k, where = where, error = simpleError(paste(
        "the process ended without returning its draws",
        "(it was killed, or ran out of memory)"))))
    }
    if (!is.null(r$error)) return(list(k = k, where = where, error = worker_error(r$error)))
    list(k = k, where = where, chain = r$chain)
  }
  list(
    workers = cores, timing = plan, settle_seconds = 0,
    open = function() invisible(),
    free = function() cores - length(jobs),
    start = function(k) {
      ch <- st$runs[[k]]
      # The job is filed in the same hold: an interrupt taken between the
      # fork and the filing would leave a worker that no one stops.
      with_interrupts_held({
        job <- parallel::mcparallel(
          forked_worker(worker_chain(def, ch, plan, exec$threads, stop_file, file.path(dir, k))),
          mc.set.seed = FALSE, silent = TRUE)
        jobs[[as.character(k)]] <<- job
        forked <<- c(forked, job$pid)
      })
    },
    running = function() as.integer(names(jobs)),
    where = function(k) where_of(jobs[[as.character(k)]]$pid),
    poll = function(timeout) {
      got <- collect_jobs(jobs, timeout)
      for (pid in names(got)) {
        k <- which(vapply(jobs, function(j) identical(as.character(j$pid), pid), logical(1)))
        k <- as.integer(names(jobs)[k])
        read_delta_files(st, k, file.path(dir, k))
        jobs[[as.character(k)]] <<- NULL
        st$arrived[[length(st$arrived) + 1L]] <- answer(k, got[[pid]], where_of(pid))
      }
      for (k in as.integer(names(jobs))) read_delta_files(st, k, file.path(dir, k))
    },
    signal_stop = function() invisible(file.create(stop_file)),
    pending = function() length(jobs) > 0L,
    settle = function(warn) invisible(), # the workers still busy are killed on close
    hung = function(msg) msg,
    close = function() {
      stop_jobs(jobs)
      for (k in as.integer(names(jobs))) read_delta_files(st, k, file.path(dir, k))
      unlink(dir, recursive = TRUE)
      end_lingering_workers(forked)
    }
  )
}

# No worker outlives its run. One whose chain has been read ends by itself,
# but may still be alive a good while later on a loaded machine (it is
# collected as soon as its answer is read, not when it has gone), and so
# would one that sleeps on after its answer; whatever of them is still a
# live child of this process when the run ends is killed. Where processes
# cannot be looked up (no /proc), nothing is done.
end_lingering_workers <- function(pids) {
  killed <- integer()
  for (pid in pids) {
    if (is_live_child(pid)) {
      tools::pskill(pid, tools::SIGKILL)
      killed <- c(killed, pid)
    }
  }
  # A killed process takes a moment to go.
  deadline <- proc.time()[[3L]] + 1
  for (pid in killed) {
    while (is_live_child(pid) && proc.time()[[3L]] < deadline) Sys.sleep(0.005)
  }
  invisible()
}

# Whether `pid` is a child of this process that has not ended (a zombie,
# ended and waiting to be reaped, runs nothing), from /proc/<pid>/stat.
is_live_child <- function(pid) {
  line <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"), n = 1L,
                                              warn = FALSE)),
                   error = function(e) character())
  if (!length(line)) return(FALSE)
  fields <- strsplit(sub("^.*\\) ", "", line), " ", fixed = TRUE)[[1L]]
  length(fields) >= 2L && fields[1L] != "Z" && identical(as.integer(fields[2L]), Sys.getpid())
}

# The whole life of a forked worker after the fork: `work` (a promise, the
# worker's body) is evaluated with the child's own handlers around it, and
# its value goes to this process as the job's result; the child then ends.
# An interrupt or error that escapes the body comes back as the worker's
# error; warnings and messages, which a child shows nowhere, stop here
# rather than reach the caller's handlers in the child's copy of its
# frames; and anything else that would leave this function (a restart of
# the caller's, say) ends the child on the way out, with no result.
forked_worker <- function(work) {
  on.exit(parallel_fork_exit(1L))
  muffle <- function(restart) function(cnd) tryInvokeRestart(restart)
  out <- tryCatch(withCallingHandlers({
    forked_child_interrupts_cpp(TRUE)
    value <- work
    forked_child_interrupts_cpp(FALSE)
    value
  }, warning = muffle("muffleWarning"), message = muffle("muffleMessage")),
  interrupt = function(cnd) {
    forked_child_interrupts_cpp(FALSE)
    list(error = list(message = "the worker was interrupted before it returned its chain",
                      class = c("simpleError", "error", "condition")))
  }, error = function(e) {
    forked_child_interrupts_cpp(FALSE)
    list(error = list(message = conditionMessage(e), class = class(e)))
  })
  forked_child_interrupts_cpp(FALSE)
  parallel_fork_exit(0L, out)
}

collect_jobs <- function(jobs, timeout) {
  if (!length(jobs)) return(NULL)
  suppressWarnings(parallel::mccollect(unname(jobs), wait = FALSE, timeout = timeout))
}

stop_jobs <- function(jobs) {
  if (!length(jobs)) return(invisible())
  for (j in jobs) tools::pskill(j$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(unname(jobs), wait = TRUE))
  invisible()
}
