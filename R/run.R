# The run: the entry point that every front end calls once its chain is
# defined, and what it does with the result.
#
# The layers of the R side, from the user down (a file's prefix names its
# layer):
#   front ends   front-sample.R (mh_sample()), front-loglik.R
#                (mh_sample_loglik()), front-glm.R (mh_glm(), its formula,
#                family and response; its priors in front-glm-priors.R),
#                front-gam.R (mh_gam()), front-shards.R (mh_sample() on rows
#                held by nodes), with the checks they share in
#                front-checks.R: check the arguments, build the model and
#                the execution settings (check_execution() below: where,
#                threads, progress, hang bound), and call run_model();
#                likelihood.R is family_loglik();
#   the pipeline pipeline.R: run_model() finds the proposal, tunes it,
#                draws the starts and defines the chain, the same steps for
#                every kind; `model_kinds` lists the kinds;
#   kinds        kind-builtin.R, kind-glm.R, kind-callback.R,
#                kind-sharded.R, kind-sharded-glm.R: one record of
#                operations per kind of model (its log posterior of a
#                batch, its mode and curvature, its start check, its
#                segment call, what it sends to a worker);
#   proposal     proposal-search.R (the mode search over exact sums),
#                proposal-mode.R (the built-in and optim() searches),
#                proposal-glm.R (the glm posterior's derivatives and mode),
#                proposal-tuning.R (the pilot);
#   the run      this file: streams, interrupts and the incomplete result;
#                run-jobs.R: what a chain is, and the sampler call through
#                its kind; run-segments.R: the segment loop;
#                run-progress.R: the bar;
#   executors    exec-loop.R: the one hand-out/collect loop with its failure
#                path, stop signal and hang rule, and the in-process
#                executor; exec-fork.R and exec-cluster.R: forked processes
#                and the nodes of a cluster; exec-worker.R: what runs on a
#                worker, and what it hands back; cluster-transport.R: the
#                one way to talk to a cluster's nodes, for the chains and
#                the shards; parallel-internals.R: what is borrowed from
#                parallel beyond its exported interface; shard*.R: rows held
#                by the nodes of a cluster;
#   beside them  threads.R (the threads of a pass), memory.R (the memory
#                a run needs), limits.R (the compiled side's limits);
#   families     families.R: one record per family;
#   results      result.R, result-diagnostics.R, result-draws.R,
#                result-accessors.R, and the methods (methods*.R, predict.R,
#                plot.R).
#
# A model of another kind is a new kind-*.R file with its record and one
# entry in `model_kinds` (R/pipeline.R).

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
#' too short to pay for starting workers the chains finish here too (the
#' draws are the same either way). Forked workers cost about 0.2 s plus
#' 0.1 s per chain, and a run goes to them when the time they save with as
#' many of them running at once as the machine has cores free (counted on
#' Linux from the threads running now) exceeds that, or when the work left
#' is longer than ten times that cost; on a busy machine a short run is
#' quicker here. For the nodes of a cluster the bound is 0.3 seconds of
#' work. Longer runs go to at most `cores` forked processes
#' on Unix-alikes ([parallel::mcparallel()]), to a temporary PSOCK cluster
#' elsewhere, or to the nodes of `cl`. Asking for more `cores` than the
#' machine has gives a warning. When the chains are to go to forked
#' processes, the passes over the data that come before them (the pilot's,
#' and those of the mode search of [mh_glm()]) run in this process with the
#' threads of all the chains that will run at once, at most the cores
#' available; their results do not depend on the number of threads.
#'
#' The workers' results are collected as they arrive. A chain that fails
#' (its `loglik` gives an error, its worker dies, killed or out of memory,
#' or is interrupted on its own while this process is not) stops the run at
#' once and the other workers are stopped; nothing sampled is dropped. The
#' run returns, as after an interrupt (see below), the draws of the
#' segments that every chain completed, with `incomplete = TRUE` and a
#' warning that begins "The run was stopped (chain k failed (where):
#' message)", where "where" names the forked process or the node of `cl`
#' (and is absent for a chain that ran in this process). When no chain has
#' a draw yet, the run stops instead with an error of class
#' `"morvane_chain_error"` that reads "Chain k failed (where): message".
#' A single chain reports its own error unchanged, and an invalid start or
#' a time limit of [setTimeLimit()] stays an error. After an error
#' or an interrupt the nodes of `cl` have no unread results left, so the
#' cluster can be used again; a node that died or was given up has its
#' connection closed and leaves `cl` broken, and a stopped or broken
#' cluster is refused with a message saying it must be made anew. A
#' cluster that lists one node twice (the same connection, or the same
#' process on the same host) is refused at once. A cluster's workers must
#' have morvane installed.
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
#' before any draw is stored stops the run as R's interrupt does, and a run
#' whose chains all finished while the workers wound down is complete,
#' without a warning. Workers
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
#' of the run left unread on it. A message of a node is read or written
#' whole before an interrupt is taken, and a node that stops for more than
#' two seconds halfway through a message is taken as dead; every wait between
#' messages takes an interrupt. Forked workers are made with interrupts held
#' back, and never run the caller's code after the fork, whatever signal or
#' condition reaches them. Every time limit set with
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

# The execution settings of a run: where the chains run (`cores`, `cl`),
# the threads of each chain's passes (checked by the front end's own rule,
# or NULL where the sampler has none), the progress bar and the hang bound.
# Checked here once, in this order; the chain's definition never holds them.
check_execution <- function(cores, cl, progress, hang_seconds, threads = NULL) {
  list(cores = check_count(cores, "cores", 1L),
       cl = check_cluster(cl),
       hang_seconds = check_hang_seconds(hang_seconds),
       threads = threads,
       progress = check_progress(progress))
}

# `hang_seconds` as given: NULL for the default bound, or a positive number
# of seconds (Inf never declares a worker hung).
check_hang_seconds <- function(hang_seconds) {
  if (is.null(hang_seconds)) return(NULL)
  ok <- is_num(hang_seconds) && length(hang_seconds) == 1L && !is.na(hang_seconds) &&
    hang_seconds > 0
  if (!ok) {
    stop_arg("`hang_seconds` must be a single positive number of seconds (Inf for no ",
             "limit), or NULL for the default, not ", describe_value(hang_seconds), ".")
  }
  as.double(hang_seconds)
}

# Runs the chains of definition `def` from `starts` (one per chain) with the
# execution settings `exec`, and assembles the "morvane_mh" result.
run_chains <- function(def, exec, starts, names, settings, call, extra = list()) {
  chains <- def$chains
  warn_cores(exec$cores)
  exec <- resolve_threads(exec, chains)
  seeds <- NULL
  if (chains > 1L) {
    seeds <- chain_seeds(chains)
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(saved))
  }
  p <- length(def$mode)
  st <- sample_chains(def, exec, starts, seeds, p)
  settings <- c(settings, def[c("n_draws", "burnin", "thin", "df", "rw_scale", "chains")],
                list(move = def$move, seeds = seeds))
  if (!st$interrupted) {
    res <- lapply(st$runs, chain_result, def = def, p = p)
    return(check_mixing(new_morvane_mh(res, names, settings, call, extra,
                                       threads = diagnostics_threads(exec))))
  }
  check_mixing(partial_result(st, def, exec, p, names, settings, call, extra))
}

# An interrupted run: the chains that hold draws, cut to the segments that
# all of them completed (the segments end at the same iterations in every
# chain, so the cut is exact and the rates are those of the kept
# iterations).
partial_result <- function(st, def, exec, p, names, settings, call, extra) {
  have <- vapply(st$runs, kept_draws, numeric(1)) > 0
  runs <- st$runs[have]
  upto <- min(vapply(runs, `[[`, integer(1), "segments"))
  res <- lapply(runs, chain_result, def = def, p = p, upto = upto)
  kept <- nrow(res[[1L]]$bs)
  dropped <- which(!have)
  settings$n_draws <- kept
  settings$chains <- length(runs)
  if (!is.null(settings$seeds)) settings$seeds <- settings$seeds[have]
  warning(sprintf("%s: returning %d of the %d draws of each chain%s.",
                  if (is.null(st$note)) "The run was interrupted" else {
                    paste0("The run was stopped (", st$note, ")")
                  },
                  kept, def$n_draws,
                  if (length(dropped)) {
                    sprintf(" (chain%s %s had none yet and %s left out)",
                            if (length(dropped) > 1L) "s" else "",
                            paste(dropped, collapse = ", "),
                            if (length(dropped) > 1L) "are" else "is")
                  } else ""), call. = FALSE)
  extra$incomplete <- TRUE
  new_morvane_mh(res, names, settings, call, extra, threads = diagnostics_threads(exec))
}

warn_cores <- function(cores) {
  if (cores <= 1L) return(invisible())
  # The compiled count, not detectCores(), which on Linux starts a shell
  # (20 to 80 ms on a loaded machine, longer than many whole runs).
  avail <- usable_cores()
  if (!is.na(avail) && cores > avail) {
    warning(sprintf(paste0("`cores` is %d but this machine has %d; the chains then share ",
                           "cores and run no faster."), cores, avail), call. = FALSE)
  }
}

# Runs every chain to its end, or until an interrupt; returns the run's
# state (see new_run_state()) and whether the run was interrupted. An
# interrupt ends the run with the draws of the completed segments, unless
# no chain has a draw yet: then it goes on as R's interrupt. A run whose
# chains all finished while its workers wound down after the interrupt is
# complete.
sample_chains <- function(def, exec, starts, seeds, p) {
  st <- new_run_state(def, starts, seeds)
  sched <- new_schedule(def, p)
  prog <- new_progress(exec$progress, def$chains * total_iterations(def))
  on.exit(progress_close(prog))
  withRestarts(
    withCallingHandlers(
      drive_chains(def, exec, st, sched, prog),
      interrupt = function(cnd) {
        if (!is.null(st$on_interrupt)) st$on_interrupt()
        if (any(vapply(st$runs, kept_draws, numeric(1)) > 0)) {
          invokeRestart("morvane_keep_draws")
        }
      }),
    morvane_keep_draws = function() {
      st$interrupted <- !is.null(st$note) || !all(vapply(st$runs, chain_finished, logical(1)))
    })
  st
}

# The state of a run, shared by the run, its executor and the loop: the
# chains as this process holds them (`runs`), when each running chain last
# completed a segment (`heard`), the chains that came back and are not yet
# taken (`arrived`), what an interrupt does (`on_interrupt`), and why the
# run stopped early (`note`).
new_run_state <- function(def, starts, seeds) {
  st <- new.env(parent = emptyenv())
  st$runs <- lapply(seq_len(def$chains), function(k) {
    new_chain_run(k, starts[[k]], seeds[[k]], def)
  })
  st$heard <- numeric()
  st$arrived <- list()
  st$interrupted <- FALSE
  st$on_interrupt <- NULL
  st$note <- NULL
  st$started <- proc.time()[[3L]]
  st
}

# Work shorter than this (in seconds, for all chains together) runs in this
# process when the chains would go to the nodes of a cluster; where the
# chains run does not change their draws. The option, when set, is the rule
# for forked workers too (the tests set it to 0 to fork however short the
# run).
fork_worth_seconds <- function() getOption("morvane.parallel_seconds", 0.3)

# Whether `seconds` of work left here (all chains together, at the time
# per iteration of chain 1) are worth sending to workers, `where` being
# parallel_target()'s answer and `free` the cores free now. Forked workers
# pay when the time they save, with as many running at once as there are
# cores free, exceeds what they cost: a fork and a child's start of 20 to
# 40 ms each on a loaded machine, and reading their draws back. On a busy
# machine the chains of a short run are quicker here than on workers that
# wait for a core; a long run goes to the workers however busy the machine
# is now, since its load changes over the run and the workers then get
# their share of the cores.
workers_pay <- function(seconds, def, exec, where, free = free_cores()) {
  if (is.na(seconds)) return(FALSE)
  if (!identical(where, "fork") || !is.null(getOption("morvane.parallel_seconds"))) {
    return(seconds > fork_worth_seconds())
  }
  cost <- fork_cost_seconds(def$chains)
  if (seconds > 10 * cost) return(TRUE)
  at_once <- min(exec$cores, def$chains, free)
  at_once > 1 && seconds * (1 - 1 / at_once) > cost
}

# What forking `chains` workers costs, in seconds, on top of their work:
# the forks themselves, one after another here (20 to 40 ms each), each
# worker's start, its segments, which on a shared machine run slower than
# the same segments here, and the run's wait for the last of them and its
# draws. Measured end to end on 8 cores
# shared with other jobs: four chains of a short glm forked took 0.3 to
# 0.6 s longer than their work divided among the workers.
fork_cost_seconds <- function(chains) 0.2 + 0.1 * chains

# The cores not taken by running threads now, this process's own included
# among the free ones: from the count of runnable threads of
# /proc/loadavg, on Linux; elsewhere every usable core.
free_cores <- function() {
  cores <- usable_cores()
  if (is.na(cores)) return(1L)
  line <- tryCatch(suppressWarnings(readLines("/proc/loadavg", n = 1L, warn = FALSE)),
                   error = function(e) character())
  # "0.52 0.58 0.59 3/812 4711": the fourth field is running/existing.
  running <- suppressWarnings(as.integer(sub("^\\S+ \\S+ \\S+ ([0-9]+)/.*$", "\\1", line)))
  if (length(running) != 1L || is.na(running)) return(cores)
  as.integer(max(1L, min(cores, cores - running + 1L)))
}

# A segment of chain 1 this long times an iteration well enough to decide
# where the chains go: the fixed cost of a segment's call is a few
# hundredths of it.
probe_segment_seconds <- 0.01

# Chooses the executor and runs the chains on it. With workers to go to,
# chain 1 runs alone here first, until the time per iteration is known;
# work that would not pay for starting the workers stays here.
drive_chains <- function(def, exec, st, sched, prog) {
  here <- in_process_executor(def, exec, st, sched)
  where <- parallel_target(def, exec)
  unfinished <- function() which(!vapply(st$runs, chain_finished, logical(1)))
  if (!identical(where, "here")) {
    probe_start <- proc.time()[[3L]]
    left <- function() sum(vapply(st$runs, function(ch) ch$total - ch$done, numeric(1)))
    # The probe ends after 0.05 s, or sooner once a segment long enough to
    # time well shows that the workers pay: every iteration chain 1 runs
    # here before they start is one the other cores wait for.
    probe_done <- function() {
      if (proc.time()[[3L]] - probe_start >= 0.05) return(TRUE)
      n <- length(sched$lengths)
      timed <- n > 0L && !is.na(sched$sec_per_iter) &&
        sched$lengths[n] * sched$sec_per_iter >= probe_segment_seconds
      timed && workers_pay(left() * sched$sec_per_iter, def, exec, where)
    }
    drive_executor(here, st, def, prog, 1L, until = probe_done)
    if (workers_pay(left() * sched$sec_per_iter, def, exec, where)) {
      plan <- worker_plan(sched)
      bound <- hang_bound(exec, plan)
      if (identical(where, "fork")) {
        ex <- forked_executor(def, exec, st, plan)
      } else {
        cl <- exec$cl
        if (identical(where, "temporary cluster")) {
          cl <- parallel::makePSOCKcluster(min(exec$cores, def$chains))
          on.exit(parallel::stopCluster(cl))
        }
        ex <- cluster_executor(cl, def, exec, st, plan, bound)
      }
      drive_executor(ex, st, def, prog, unfinished(), bound)
      return(invisible())
    }
  }
  drive_executor(here, st, def, prog, unfinished())
}

parallel_target <- function(def, exec) {
  if (def$chains == 1L) return("here")
  if (!is.null(exec$cl)) return("cluster")
  if (min(exec$cores, def$chains) == 1L) return("here")
  if (.Platform$OS.type == "windows") "temporary cluster" else "fork"
}
