# Running one or several chains: stream seeding, the segments of each chain in
# this process, on forked processes or on a cluster, interrupts that keep
# the draws, and the assembly of the "morvane_mh" result.
#
# A job is list(kind = "builtin", X, S, mode, R, y, weights, offset, family,
# scale, theta) for the compiled sampler of a built-in family, or
# list(kind = "callback", loglik, dots, S, mode, R, scale) for a
# log-likelihood written in R.

#' Running chains: streams, workers, progress and interrupts
#'
#' How [mh_sample()], [mh_sample_loglik()] and [mh_gam()] run their chains.
#'
#' @section Several chains:
#' With `chains = 1` the chain uses the caller's random-number stream
#' directly, so `set.seed(s)` before the call gives exactly the draws of the
#' compiled routine after `set.seed(s)` (and after the pilot's draws, when
#' the proposal is tuned: see [mh_sample()]). With `chains > 1` one seed is drawn
#' from the caller's stream and each chain gets its own L'Ecuyer-CMRG stream
#' derived from it with [parallel::nextRNGStream()]; the draws then depend
#' only on the caller's seed, not on `cores`, `cl` or the order in which the
#' workers finish, and the caller's random-number generator kind is left as
#' it was.
#'
#' With `cores = 1` and no `cl`, the chains run in this R process, taking
#' turns segment by segment. Otherwise chain 1 runs a first short stretch
#' here, which measures the time per iteration; when the remaining work is
#' below about 0.3 seconds the chains finish here too, because starting
#' workers costs about 0.1-0.15 s and could not pay for itself (the draws are
#' the same either way). Longer runs go to at most `cores` forked processes
#' on Unix-alikes ([parallel::mcparallel()]), to a temporary PSOCK cluster
#' elsewhere, or to the nodes of `cl`. Asking for more `cores` than the
#' machine has gives a warning.
#'
#' The workers' results are collected as they arrive. A chain that fails
#' stops the run at once, the other workers are stopped, and the error reads
#' "Chain k failed (where): message", where "where" names the forked process
#' or the node of `cl` (and is absent for a chain that ran in this process);
#' a single chain reports its own error unchanged. A worker that dies
#' (killed, or out of memory), or that is interrupted on its own while this
#' process is not, is reported in the same form. After an error
#' or an interrupt the nodes of `cl` have no unread results left, so the
#' cluster can be used again; a node that died leaves `cl` broken, and a
#' stopped or broken cluster is refused with a message saying it must be
#' made anew. A cluster's workers must have morvane installed.
#'
#' @section Progress and interrupts:
#' Each chain runs as a sequence of calls of the compiled sampler, each
#' continuing exactly where the previous one stopped: the draws, the
#' acceptance rates and the random-number state afterwards are identical,
#' bit for bit, to those of one uninterrupted call. The first segment is
#' short; later ones take about a second each.
#'
#' Between segments a progress bar ([utils::txtProgressBar()], on the
#' standard error stream) shows the iterations done by all chains: with
#' `progress = TRUE` always, with the default `progress = NULL` only in an
#' interactive session and when the run is expected to take more than a few
#' seconds. Forked workers and the nodes of a cluster on the same machine
#' report their progress to this process; they show no bar of their own.
#'
#' An interrupt (Ctrl-C, or Esc in some interfaces) during a run returns the
#' draws of the segments completed so far, with a warning: a valid result
#' whose element `incomplete` is `TRUE`, whose chains are cut to the same
#' length (`settings$n_draws`), and whose acceptance rates are those of the
#' iterations kept. Chains that have no draw yet are left out; an interrupt
#' before any draw is stored stops the run as R's interrupt does. Workers
#' hand on every segment they complete as they go (forked workers through
#' files, the nodes of a cluster over their connections, on any machine), so
#' the draws of all completed segments are here whatever the workers do. On
#' an interrupt the workers are told to stop after their current segment:
#' forked workers through a file, the nodes of a cluster over their
#' connections, on any machine. The run returns after about a second plus
#' the time of a segment whatever the workers do: forked workers still busy
#' then are killed, and a node of `cl` that has not answered by then (or by
#' a further interrupt, which ends the wait) leaves `cl` unusable, which a
#' warning says. When every node answered, `cl` stays usable, with nothing
#' of the run left unread on it. Every time limit set with
#' [setTimeLimit()] stops the run with R's usual error, which `tryCatch()`
#' can catch.
#'
#' @section Hung workers:
#' A worker that completes no segment for longer than `hang_seconds` (by
#' default 10 times a worker's expected segment time, which is about a
#' second, and at least 20 seconds) is declared hung: the other workers are
#' stopped, a forked worker that hung is killed, and the run ends as for an
#' interrupt, with the draws of the completed segments and a warning that
#' names the chain and the worker (an error when no chain has a draw yet).
#' A cluster with a node that hung cannot be used again, since the node may
#' never answer: later runs refuse it at once, and so does the first
#' contact of a run with a node that gives no answer within the bound.
#'
#' @name morvane-chains
#' @keywords internal
NULL

# Chain `k`'s stream: one seed is drawn from the caller's stream and each
# chain gets its own L'Ecuyer-CMRG stream derived from it. The caller's
# generator is left as it was after that one draw.
chain_seeds <- function(chains) {
  seed <- sample.int(.Machine$integer.max, 1L)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(restore_seed(saved))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", chains)
  for (k in seq_len(chains)) {
    s <- parallel::nextRNGStream(s)
    seeds[[k]] <- s
  }
  seeds
}

restore_seed <- function(saved) {
  assign(".Random.seed", saved, envir = globalenv())
  RNGkind() # makes the generator read back the restored state and kind
  invisible(NULL)
}

run_chains <- function(job, starts, ctl, names, settings, call, extra = list()) {
  chains <- ctl$chains
  warn_cores(ctl$cores)
  seeds <- NULL
  if (chains > 1L) {
    seeds <- chain_seeds(chains)
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(saved))
  }
  p <- length(job$mode)
  st <- sample_chains(job, starts, seeds, ctl, p)
  settings <- c(settings, ctl[c("n_draws", "burnin", "thin", "df", "rw_scale", "chains")],
                list(seeds = seeds))
  if (!st$interrupted) {
    res <- lapply(st$runs, chain_result, ctl = ctl, p = p)
    return(check_mixing(new_morvane_mh(res, names, settings, call, extra,
                                       threads = diagnostics_threads(ctl))))
  }
  check_mixing(partial_result(st, ctl, p, names, settings, call, extra))
}

# An interrupted run: the chains that hold draws, cut to the segments that
# all of them completed (the segments end at the same iterations in every
# chain, so the cut is exact and the rates are those of the kept
# iterations).
partial_result <- function(st, ctl, p, names, settings, call, extra) {
  have <- vapply(st$runs, kept_draws, numeric(1)) > 0
  runs <- st$runs[have]
  upto <- min(vapply(runs, `[[`, integer(1), "segments"))
  res <- lapply(runs, chain_result, ctl = ctl, p = p, upto = upto)
  kept <- nrow(res[[1L]]$bs)
  dropped <- which(!have)
  settings$n_draws <- kept
  settings$chains <- length(runs)
  if (!is.null(settings$seeds)) settings$seeds <- settings$seeds[have]
  warning(sprintf("%s: returning %d of the %d draws of each chain%s.",
                  if (is.null(st$note)) "The run was interrupted" else {
                    paste0("The run was stopped (", st$note, ")")
                  },
                  kept, ctl$n_draws,
                  if (length(dropped)) {
                    sprintf(" (chain%s %s had none yet and %s left out)",
                            if (length(dropped) > 1L) "s" else "",
                            paste(dropped, collapse = ", "),
                            if (length(dropped) > 1L) "are" else "is")
                  } else ""), call. = FALSE)
  extra$incomplete <- TRUE
  new_morvane_mh(res, names, settings, call, extra, threads = diagnostics_threads(ctl))
}

warn_cores <- function(cores) {
  # detectCores() starts a shell on some systems, a millisecond or more:
  # not worth it for the default of one core.
  if (cores <= 1L) return(invisible())
  avail <- parallel::detectCores()
  if (!is.na(avail) && cores > avail) {
    warning(sprintf(paste0("`cores` is %d but this machine has %d; the chains then share ",
                           "cores and run no faster."), cores, avail), call. = FALSE)
  }
}

# Runs every chain to its end, or until an interrupt; returns the environment
# holding the chains' states (`runs`) and whether the run was interrupted.
# An interrupt ends the run with the draws of the completed segments, unless
# no chain has a draw yet: then it goes on as R's interrupt.
sample_chains <- function(job, starts, seeds, ctl, p) {
  st <- new.env(parent = emptyenv())
  st$runs <- lapply(seq_len(ctl$chains), function(k) {
    new_chain_run(k, starts[[k]], seeds[[k]], ctl)
  })
  st$interrupted <- FALSE
  st$on_interrupt <- NULL
  st$started <- proc.time()[[3L]]
  sched <- new_schedule(job, ctl, p)
  prog <- new_progress(ctl$progress, ctl$chains * total_iterations(ctl))
  on.exit(progress_close(prog))
  withRestarts(
    withCallingHandlers(
      drive_chains(job, st, sched, ctl, prog),
      interrupt = function(cnd) {
        if (!is.null(st$on_interrupt)) st$on_interrupt()
        if (any(vapply(st$runs, kept_draws, numeric(1)) > 0)) {
          invokeRestart("morvane_keep_draws")
        }
      }),
    morvane_keep_draws = function() st$interrupted <- TRUE)
  st
}

# Work shorter than this (in seconds, for all chains together) runs in this
# process: starting forked workers costs about 0.1-0.15 s, and where the
# chains run does not change their draws.
fork_worth_seconds <- function() getOption("morvane.parallel_seconds", 0.3)

drive_chains <- function(job, st, sched, ctl, prog) {
  where <- parallel_target(ctl)
  if (!identical(where, "here")) {
    # Chain 1 alone first, until the time per iteration is known.
    probe_start <- proc.time()[[3L]]
    repeat {
      step_chain(job, st, 1L, sched, ctl, prog)
      if (chain_finished(st$runs[[1L]]) || proc.time()[[3L]] - probe_start >= 0.05) break
    }
    left <- sum(vapply(st$runs, function(ch) ch$total - ch$done, numeric(1)))
    if (left * sched$sec_per_iter > fork_worth_seconds()) {
      plan <- worker_plan(sched, st)
      if (identical(where, "fork")) {
        run_forked(job, st, plan, ctl, prog)
      } else if (identical(where, "temporary cluster")) {
        cl <- parallel::makePSOCKcluster(min(ctl$cores, ctl$chains))
        on.exit(parallel::stopCluster(cl))
        run_on_cluster(cl, job, st, plan, ctl, prog)
      } else {
        run_on_cluster(ctl$cl, job, st, plan, ctl, prog)
      }
      return(invisible())
    }
  }
  # Round robin over the chains, the chain with the fewest segments first, so
  # that an interrupt finds them all about equally far.
  repeat {
    segs <- vapply(st$runs, function(ch) {
      if (chain_finished(ch)) Inf else ch$segments
    }, numeric(1))
    if (all(is.infinite(segs))) break
    step_chain(job, st, which.min(segs), sched, ctl, prog)
  }
}

parallel_target <- function(ctl) {
  if (ctl$chains == 1L) return("here")
  if (!is.null(ctl$cl)) return("cluster")
  if (min(ctl$cores, ctl$chains) == 1L) return("here")
  if (.Platform$OS.type == "windows") "temporary cluster" else "fork"
}

# Runs the next segment of chain k here, timing it; returns its length.
step_chain <- function(job, st, k, sched, ctl, prog) {
  ch <- st$runs[[k]]
  len <- min(segment_length(sched, ch$segments + 1L), ch$total - ch$done)
  t0 <- proc.time()[[3L]]
  ch <- if (ctl$chains == 1L) {
    run_segment(job, ch, len, ctl)
  } else {
    tryCatch(run_segment(job, ch, len, ctl), error = function(e) fail_chain(e, k, ctl$chains))
  }
  record_timing(sched, len, proc.time()[[3L]] - t0)
  st$runs[[k]] <- ch
  report_progress(st, prog, sched, 1)
  len
}

report_progress <- function(st, prog, sched, workers, done = NULL) {
  if (is.null(done)) done <- sum(vapply(st$runs, `[[`, numeric(1), "done"))
  left <- (prog$total - done) * sched$sec_per_iter / workers
  progress_update(prog, done, proc.time()[[3L]] - st$started + left)
}

# The error of a failed chain, in one form wherever the chain ran. With one
# chain the error is the chain's own; a start that is not valid names its
# chain already.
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

# What the workers run: the segment lengths so far, then a fixed length
# taken from the timing of chain 1, so that all chains keep equal segments.
worker_plan <- function(sched, st) {
  list(lengths = sched$lengths, then = segment_length(sched, length(sched$lengths) + 1L),
       sec_per_iter = sched$sec_per_iter)
}

plan_length <- function(plan, r) {
  if (r <= length(plan$lengths)) plan$lengths[r] else plan$then
}

# The body of a worker: chain `ch` to its end, stopping early when told to
# or on an interrupt, and handing on each completed segment (see
# R/workers.R). A node of a cluster (`tag` given, in a node's work loop)
# reports over its connection and gets its stop there; a forked worker
# writes files beside `progress_file` and looks for the file `stop_file`.
# Never fails: errors come back as list(error = message and class). The
# answer says whether a stop message was read (`stop_read`), so that the
# master knows whether parallel's work loop will answer that stop instead.
worker_chain <- function(job, ch, plan, ctl, stop_file, progress_file, tag = NULL) {
  con <- if (!is.null(tag)) master_connection() else NULL
  told <- stop_check(stop_file, con)
  all_sent <- !is.null(con)
  out <- tryCatch({
    tryCatch(
      while (!chain_finished(ch) && !told$now()) {
        ch <- run_segment(job, ch, plan_length(plan, ch$segments + 1L), ctl)
        all_sent <- report_segment(ch, progress_file, con, tag) && all_sent
      },
      interrupt = function(cnd) NULL)
    list(chain = final_chain(ch, all_sent))
  }, error = function(e) {
    list(error = list(message = conditionMessage(e), class = class(e)))
  })
  out$stop_read <- told$read()
  out
}

# A worker hands back an unfinished chain only when it was interrupted or
# told to stop; outside this process's own interrupt that is a failure of
# the chain, not a result. A Ctrl-C reaches the workers together with this
# process, and a worker may answer before this process has handled its own
# interrupt: the short wait lets that interrupt arrive, and it then keeps
# the draws as usual (the caller has stored the chain first).
check_chain_finished <- function(ch, k, chains, where) {
  if (!chain_finished(ch)) {
    Sys.sleep(0.2)
    fail_chain(simpleError(sprintf(paste0(
      "the worker was interrupted after %.0f of the chain's %.0f iterations and ",
      "returned no complete chain"), ch$done, ch$total)), k, chains, where)
  }
  invisible(ch)
}

worker_error <- function(err) {
  structure(class = err$class, list(message = err$message, call = NULL))
}

# Chains on forked processes, at most `cores` at a time, collected as they
# finish so that a failed or killed worker is reported at once and the other
# workers are stopped. The workers' completed segments arrive as they are
# done; a worker that completes none for longer than the hang bound is
# stopped, and the run ends with the draws held.
run_forked <- function(job, st, plan, ctl, prog) {
  cores <- min(ctl$cores, ctl$chains)
  dir <- tempfile("morvane-run-")
  dir.create(dir)
  stop_file <- file.path(dir, "stop")
  jobs <- list() # by chain, the running ones
  heard <- numeric() # by chain, when the running ones last completed a segment
  bound <- hang_bound(ctl, plan)
  on.exit({
    stop_jobs(jobs)
    for (k in as.integer(names(jobs))) read_delta_files(st, k, file.path(dir, k))
    unlink(dir, recursive = TRUE)
  })
  start_job <- function(k) {
    ch <- st$runs[[k]]
    heard[[as.character(k)]] <<- proc.time()[[3L]]
    parallel::mcparallel(
      worker_chain(job, ch, plan, ctl, stop_file, file.path(dir, k)),
      mc.set.seed = FALSE, silent = TRUE)
  }
  where_of <- function(pid) sprintf("forked worker process %s", pid)
  # `partial`: an interrupt is being handled, so chains cut short are expected.
  take <- function(got, partial = FALSE) {
    for (pid in names(got)) {
      k <- which(vapply(jobs, function(j) identical(as.character(j$pid), pid), logical(1)))
      k <- as.integer(names(jobs)[k])
      r <- got[[pid]]
      read_delta_files(st, k, file.path(dir, k))
      jobs[[as.character(k)]] <<- NULL
      where <- where_of(pid)
      if (is.null(r) || !is.list(r)) {
        fail_chain(simpleError(paste("the process ended without returning its draws",
                                     "(it was killed, or ran out of memory)")),
                   k, ctl$chains, where)
      }
      if (!is.null(r$error)) fail_chain(worker_error(r$error), k, ctl$chains, where)
      st$runs[[k]] <- r$chain
      if (!partial) check_chain_finished(r$chain, k, ctl$chains, where)
    }
  }
  # Tells the workers to stop after their current segment and takes what
  # they hand back within `wait` seconds; the rest are killed on exit, and
  # their completed segments are here already.
  wind_down <- function(wait) {
    file.create(stop_file)
    deadline <- proc.time()[[3L]] + wait
    while (length(jobs) && proc.time()[[3L]] < deadline) {
      got <- collect_jobs(jobs, 0.05)
      if (length(got)) try(take(got, partial = TRUE), silent = TRUE)
    }
  }
  st$on_interrupt <- function() {
    st$on_interrupt <- NULL
    wind_down(interrupt_wait_seconds())
  }
  queue <- which(!vapply(st$runs, chain_finished, logical(1)))
  while (length(queue) || length(jobs)) {
    while (length(queue) && length(jobs) < cores) {
      jobs[[as.character(queue[1L])]] <- start_job(queue[1L])
      queue <- queue[-1L]
    }
    got <- collect_jobs(jobs, 0.2)
    if (length(got)) take(got)
    now <- proc.time()[[3L]]
    for (k in as.integer(names(jobs))) {
      if (read_delta_files(st, k, file.path(dir, k))) heard[[as.character(k)]] <- now
      if (now - heard[[as.character(k)]] > bound) {
        msg <- hung_message(k, where_of(jobs[[as.character(k)]]$pid), bound)
        st$on_interrupt <- NULL
        wind_down(2 + 3 * plan_seconds(plan, st))
        end_hung_run(st, msg)
      }
    }
    if (!isFALSE(prog$mode)) report_progress(st, prog, plan, cores)
  }
  st$on_interrupt <- NULL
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

plan_seconds <- function(plan, st) {
  if (is.na(plan$sec_per_iter)) 1 else plan$then * plan$sec_per_iter
}

