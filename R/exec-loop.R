# Where the chains of a run go, and the one loop that hands them out and
# collects them, whatever the executor.
#
# An executor runs the chains handed to it segment by segment and hands each
# back when it ends; it keeps its transport to itself. Three exist: the
# in-process one below (the chains take turns here), forked processes
# (forked_executor(), R/executor-fork.R) and the nodes of a parallel
# cluster (cluster_executor(), R/executor-cluster.R). Each is a list of
#   open()          its first contact with its workers, if any;
#   free()          how many more chains it takes now;
#   start(k)        hands chain k, as the run holds it in st$runs, out;
#   running()       the chains handed out and not yet back;
#   where(k)        the worker that runs chain k, as an error names it;
#   poll(timeout)   waits up to `timeout` seconds for the workers (or runs
#                   a segment here), applies the segments that arrive to
#                   st$runs with receive_delta(), and files each chain that
#                   comes back in st$arrived, as list(k, where, chain) or
#                   list(k, where, error);
#   signal_stop()   tells its running workers to stop after their current
#                   segment, by its transport's own means (a file for forked
#                   workers, a message over a node's connection);
#   pending()       whether its workers still owe it an answer;
#   settle(warn)    gives up what is still owed after a stop;
#   hung(msg)       the message of a hung worker, completed with what that
#                   does to the executor;
#   close()         on the way out, whatever happened;
# and the fields `workers` (how many chains run at once, for the progress
# estimate), `timing` (the schedule or the plan whose time per iteration
# the estimate uses) and `settle_seconds` (what an interrupt's wait adds to
# let a worker finish its segment and answer).

# Hands the chains `ks` to executor `ex` and collects them until every one
# is back (or `until()` says to stop, for the probe of chain 1). The one
# failure path: a chain that comes back with an error, or unfinished, or
# whose worker died, stops the run (end_failed_run()). The one stop signal:
# on an interrupt, for a hung worker and for a failed chain, the workers
# are told to stop and their last answers taken (wind_down()). The one hang
# rule: a running chain that completes no segment for `bound` seconds stops
# the run with the draws held.
drive_executor <- function(ex, st, def, prog, ks, bound = Inf, until = NULL) {
  on.exit({
    st$on_interrupt <- NULL
    ex$close()
  })
  ex$open()
  st$on_interrupt <- function() {
    st$on_interrupt <- NULL
    wind_down(ex, st, interrupt_wait_seconds() + ex$settle_seconds)
  }
  queue <- ks
  while (length(queue) || length(ex$running())) {
    while (length(queue) && ex$free() > 0) {
      st$heard[[as.character(queue[1L])]] <- proc.time()[[3L]]
      ex$start(queue[1L])
      queue <- queue[-1L]
    }
    ex$poll(0.2)
    while (length(st$arrived)) {
      a <- st$arrived[[1L]]
      st$arrived[[1L]] <- NULL
      take_chain(a, st, def$chains, ex)
    }
    if (is.finite(bound)) {
      now <- proc.time()[[3L]]
      for (k in ex$running()) {
        if (now - st$heard[[as.character(k)]] > bound) {
          msg <- hung_message(k, ex$where(k), bound)
          st$on_interrupt <- NULL
          wind_down(ex, st, 2 + 3 * plan_seconds(ex$timing), warn = FALSE)
          end_hung_run(st, ex$hung(msg))
        }
      }
    }
    if (!isFALSE(prog$mode)) report_progress(st, prog, ex$timing, ex$workers)
    if (!is.null(until) && until()) break
  }
  invisible()
}

# A chain that came back: its error ends the run, and so does a chain that
# is not finished; otherwise it replaces the one held here.
take_chain <- function(a, st, chains, ex) {
  if (!is.null(a$error)) end_failed_run(ex, st, a$error, a$k, chains, a$where)
  ch <- tryCatch(returned_chain(st$runs[[a$k]], a$chain), error = function(e) e)
  if (inherits(ch, "error")) end_failed_run(ex, st, ch, a$k, chains, a$where)
  st$runs[[a$k]] <- ch
  e <- unfinished_chain_error(ch)
  if (!is.null(e)) end_failed_run(ex, st, e, a$k, chains, a$where)
  invisible(ch)
}

# A chain of several that fails (its `loglik` gave an error, its worker
# died or was killed, or was interrupted on its own) ends the run as a hung
# worker does: the other workers are stopped, their last segments taken,
# and the run returns the completed segments of every chain, cut to one
# length, with a warning that names the chain, its worker and the error.
# The error itself stops the run when no chain has a draw yet, for a single
# chain (whose error is its own), for a start that is not valid and for a
# time limit (see fail_chain()).
end_failed_run <- function(ex, st, e, k, chains, where) {
  cnd <- tryCatch(fail_chain(e, k, chains, where), error = function(err) err)
  keep <- chains > 1L && inherits(cnd, "morvane_chain_error") &&
    !inherits(cnd, "morvane_start_error")
  if (keep) {
    st$on_interrupt <- NULL
    wind_down(ex, st, 2 + 3 * plan_seconds(ex$timing), warn = FALSE)
    if (any(vapply(st$runs, kept_draws, numeric(1)) > 0)) {
      st$note <- paste0("c", substring(conditionMessage(cnd), 2L))
      invokeRestart("morvane_keep_draws")
    }
  }
  stop(cnd)
}

# While the workers stop, the chains that come back are kept as they are,
# finished or not, and failures are not reported: the run ends with what
# it holds.
keep_arrived <- function(st) {
  for (a in st$arrived) {
    if (is.null(a$error) && is.list(a$chain)) {
      st$runs[[a$k]] <- tryCatch(returned_chain(st$runs[[a$k]], a$chain),
                                 error = function(e) st$runs[[a$k]])
    }
  }
  st$arrived <- list()
  invisible()
}

# The stop signal: the executor tells its workers to stop after their
# current segment, and what they hand back within `wait` seconds (or until
# a further interrupt, which ends the wait) is kept; what is still owed
# then is given up (settle()).
wind_down <- function(ex, st, wait, warn = TRUE) {
  ex$signal_stop()
  keep_arrived(st)
  deadline <- proc.time()[[3L]] + wait
  while (ex$pending() && proc.time()[[3L]] < deadline) {
    tryCatch(ex$poll(0.1), interrupt = function(cnd) deadline <<- -Inf)
    keep_arrived(st)
  }
  ex$settle(warn)
  invisible()
}

# The chains take turns here, segment by segment, the chain with the fewest
# segments first, so that an interrupt finds them all about equally far.
# Each segment is timed, and the schedule sizes the next from it. An error
# of a single chain is its own and passes unchanged; with several chains it
# is filed as the chain's failure.
in_process_executor <- function(def, exec, st, sched) {
  active <- integer()
  step <- function(k) {
    ch <- st$runs[[k]]
    len <- min(segment_length(sched, ch$segments + 1L), ch$total - ch$done)
    t0 <- proc.time()[[3L]]
    gc0 <- gc.time()[[3L]]
    ch <- if (def$chains == 1L) {
      run_segment(def, ch, len, exec$threads)
    } else {
      tryCatch(run_segment(def, ch, len, exec$threads), error = function(e) e)
    }
    if (inherits(ch, "condition")) {
      active <<- setdiff(active, k)
      st$arrived[[length(st$arrived) + 1L]] <- list(k = k, where = NULL, error = ch)
      return(invisible())
    }
    # A collection that falls in a short segment would time its iterations
    # many times too slow, and the probe of chain 1 would then send short
    # runs to workers in segments far too short to pay for their calls.
    record_timing(sched, len, proc.time()[[3L]] - t0 - (gc.time()[[3L]] - gc0))
    st$runs[[k]] <- ch
    if (chain_finished(ch)) {
      active <<- setdiff(active, k)
      st$arrived[[length(st$arrived) + 1L]] <- list(k = k, where = NULL, chain = ch)
    }
  }
  list(
    workers = 1, timing = sched, settle_seconds = 0,
    open = function() invisible(),
    free = function() Inf,
    start = function(k) active <<- sort(unique(c(active, k))),
    running = function() active,
    where = function(k) NULL,
    poll = function(timeout) {
      if (!length(active)) return(invisible())
      segs <- vapply(active, function(k) st$runs[[k]]$segments, integer(1))
      step(active[which.min(segs)])
    },
    signal_stop = function() invisible(),
    pending = function() FALSE,
    settle = function(warn) invisible(),
    hung = function(msg) msg,
    close = function() invisible()
  )
}

# Seconds without a completed segment after which a worker is hung: as
# given, else 10 times the expected time of a worker's segment and at least
# 20 seconds (a loaded machine can slow a segment down several times).
hang_bound <- function(exec, plan) {
  if (!is.null(exec$hang_seconds)) return(exec$hang_seconds)
  max(20, 10 * plan_seconds(plan))
}

# How long an interrupted run waits for its workers' last answers before it
# returns what it holds.
interrupt_wait_seconds <- function() getOption("morvane.interrupt_wait", 1)

# The error of a failed chain, in one form wherever the chain ran. With one
# chain the error is the chain's own; a start that is not valid names its
# chain already, and a time limit stays R's error.
fail_chain <- function(e, k, chains, where = NULL) {
  if (chains == 1L && is.null(where) || inherits(e, "morvane_start_error") ||
      inherits(e, "morvane_chain_error") || conditionMessage(e) %in% time_limit_messages()) {
    stop(e)
  }
  stop(structure(
    class = c("morvane_chain_error", "error", "condition"),
    list(message = sprintf("Chain %d failed%s: %s", k,
                           if (is.null(where)) "" else paste0(" (", where, ")"),
                           conditionMessage(e)),
         call = NULL, parent = e, chain = k)))
}

# R's messages for the limits of setTimeLimit(), which a failed chain passes
# on unchanged. R signals these limits as plain simple errors, with no class
# or other mark of their own, so the message (in R's own language and in
# the session's) is all there is to tell them by.
time_limit_messages <- function() {
  msgs <- c("reached session elapsed time limit", "reached session CPU time limit",
            "reached elapsed time limit", "reached CPU time limit")
  unique(c(vapply(msgs, gettext, character(1), domain = "R", USE.NAMES = FALSE), msgs))
}

# A worker hands back an unfinished chain only when it was interrupted or
# told to stop; outside this process's own interrupt that is a failure of
# the chain, not a result. A Ctrl-C reaches the workers together with this
# process, and a worker may answer before this process has handled its own
# interrupt: the short wait lets that interrupt arrive, and it then keeps
# the draws as usual (the caller has stored the chain first). NULL for a
# finished chain.
unfinished_chain_error <- function(ch) {
  if (chain_finished(ch)) return(NULL)
  Sys.sleep(0.2)
  simpleError(sprintf(paste0(
    "the worker was interrupted after %.0f of the chain's %.0f iterations and ",
    "returned no complete chain"), ch$done, ch$total))
}

# The error a worker handed back, as a condition of its own class again.
worker_error <- function(err) {
  structure(class = err$class, list(message = err$message, call = NULL))
}

# The message of a hung worker, as the warning of the partial result says it.
hung_message <- function(k, where, seconds) {
  sprintf(paste0("chain %d (%s) completed no segment for %.0f seconds and was stopped as ",
                 "hung (see `hang_seconds`)"), k, where, seconds)
}

# Ends a run whose worker hung: with the completed draws, as an interrupt
# does, or with an error when no chain has a draw yet.
end_hung_run <- function(st, msg) {
  st$note <- msg
  if (any(vapply(st$runs, kept_draws, numeric(1)) > 0)) invokeRestart("morvane_keep_draws")
  stop(structure(class = c("morvane_hung_error", "error", "condition"),
                 list(message = paste0("The run was stopped: ", msg,
                                       "; no chain had a draw yet."), call = NULL)))
}
