# What runs on a worker of a parallel run, and what it tells this process
# while it runs.
#
# A worker runs one chain to its end with worker_chain(), in segments of the
# lengths the plan gives. After every segment it hands on what the segment
# added to its chain (a "delta": the segment's draws, counts and the state
# it ended in): a forked worker as a file in the run's directory, a node of
# a cluster as a message over its connection, which reaches this process
# from any machine. This process applies the deltas to its copy of the chain
# as they come (receive_delta()), so that it holds every completed segment
# whatever happens to the worker afterwards (an interrupt, a worker that
# hangs, a node that dies), and so that it knows when each worker last made
# progress, which the hang rule of the run's loop reads (R/exec-loop.R).

# What the workers run: the segment lengths so far, then a fixed length
# taken from the timing of chain 1, so that all chains keep equal segments.
worker_plan <- function(sched) {
  list(lengths = sched$lengths, then = segment_length(sched, length(sched$lengths) + 1L),
       sec_per_iter = sched$sec_per_iter)
}

plan_length <- function(plan, r) {
  if (r <= length(plan$lengths)) plan$lengths[r] else plan$then
}

# The expected time of a worker's segment.
plan_seconds <- function(plan) {
  if (is.na(plan$sec_per_iter)) 1 else plan$then * plan$sec_per_iter
}

# The body of a worker: chain `ch` of definition `def` to its end, on
# `threads` threads, stopping early when told to or on an interrupt, and
# handing on each completed segment. A node of a cluster (`tag` given, in a
# node's work loop) reports over its connection and gets its stop there; a
# forked worker writes files beside `progress_file` and looks for the file
# `stop_file`. Never fails: errors come back as list(error = message and
# class). The answer says whether a stop message was read (`stop_read`),
# so that the master knows whether parallel's work loop will answer that
# stop instead.
worker_chain <- function(def, ch, plan, threads, stop_file, progress_file, tag = NULL) {
  con <- if (!is.null(tag)) parallel_master_connection() else NULL
  told <- stop_check(stop_file, con)
  all_sent <- !is.null(con) || !is.null(progress_file)
  out <- tryCatch({
    tryCatch(
      while (!chain_finished(ch) && !told$now()) {
        ch <- run_segment(def, ch, plan_length(plan, ch$segments + 1L), threads)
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

# What segment `ch$segments` added to chain `ch`.
segment_delta <- function(ch) {
  s <- ch$segments
  list(k = ch$k, segment = s, draws = ch$draws[s], seg_post = ch$seg_post[s],
       seg_t = ch$seg_t[s], seg_rw = ch$seg_rw[s], state = ch$state, value = ch$value,
       seed = ch$seed, burn_left = ch$burn_left, post_done = ch$post_done, done = ch$done)
}

# Chain `ch` with delta `d` applied when it is the chain's next segment (a
# late or repeated delta changes nothing).
apply_delta <- function(ch, d) {
  if (!is.list(d) || !identical(d$segment, ch$segments + 1L)) return(ch)
  s <- d$segment
  ch$draws[s] <- d$draws
  ch$seg_post[s] <- d$seg_post
  ch$seg_t[s] <- d$seg_t
  ch$seg_rw[s] <- d$seg_rw
  ch$segments <- s
  for (nm in c("state", "value", "seed", "burn_left", "post_done", "done")) {
    ch[nm] <- list(d[[nm]])
  }
  ch
}

# This process's side: delta `d` of chain k applied to the chain held here,
# and the time it came noted for the hang rule.
receive_delta <- function(st, k, d) {
  st$runs[[k]] <- apply_delta(st$runs[[k]], d)
  st$heard[[as.character(k)]] <- proc.time()[[3L]]
  invisible()
}

# A forked worker's deltas: one file per segment, written whole under
# another name and then renamed, so that a file that exists is complete.
delta_file <- function(progress_file, segment) paste0(progress_file, "-", segment, ".rds")

# TRUE when the file is in place.
write_delta_file <- function(ch, progress_file) {
  tmp <- paste0(progress_file, "-partial")
  done <- try({
    saveRDS(segment_delta(ch), tmp, compress = FALSE)
    file.rename(tmp, delta_file(progress_file, ch$segments))
  }, silent = TRUE)
  isTRUE(done)
}

# Applies the delta files that chain k's worker has written so far; TRUE
# when there was at least one.
read_delta_files <- function(st, k, progress_file) {
  got <- FALSE
  repeat {
    f <- delta_file(progress_file, st$runs[[k]]$segments + 1L)
    if (!file.exists(f)) break
    d <- tryCatch(readRDS(f), error = function(e) NULL)
    if (is.null(d)) break
    receive_delta(st, k, d)
    unlink(f)
    got <- TRUE
  }
  got
}

# On the worker: a stop check between segments. A node of a cluster gets
# its stop over its connection, from any machine: while the node runs a
# chain of this package the master sends it nothing else, so a message
# there can only be that stop, and it is read whole. Forked workers look
# for the stop file. Returns two functions: now(), TRUE once a stop has
# come, and read(), whether a stop message was read from the connection.
stop_check <- function(stop_file, con) {
  state <- new.env(parent = emptyenv())
  state$read <- FALSE
  if (is.null(con)) {
    return(list(now = function() !is.null(stop_file) && file.exists(stop_file),
                read = function() FALSE))
  }
  list(now = function() {
    if (state$read) return(TRUE)
    if (!isTRUE(socketSelect(list(con), timeout = 0))) return(FALSE)
    suspendInterrupts(tryCatch(unserialize(con), error = function(e) NULL))
    state$read <- TRUE
    TRUE
  }, read = function() state$read)
}

# On the worker: hands on the segment just completed. TRUE when it reached
# the master's side: sent over the connection, or its file in place.
report_segment <- function(ch, progress_file, con, tag) {
  if (is.null(con)) {
    return(!is.null(progress_file) && write_delta_file(ch, progress_file))
  }
  sent <- try(serialize(parallel_value_message(segment_delta(ch), paste(tag, "progress")), con),
              silent = TRUE)
  !inherits(sent, "try-error")
}

# The chain that a worker hands back at its end. When every segment reached
# the master (over a node's connection, or as a forked worker's files,
# which the master reads before it takes the answer) the master holds all
# of it already, so only its length goes back: the draws then cross once,
# and the last answer is small and quick to read after an interrupt.
final_chain <- function(ch, all_sent) {
  if (!all_sent) return(ch)
  list(k = ch$k, segments = ch$segments, done = ch$done, total = ch$total, sent = TRUE)
}

# The master's side: the chain held here, checked against the length of
# the one the node ended with, or the node's whole chain.
returned_chain <- function(held, got) {
  if (!isTRUE(got$sent)) return(got)
  if (!identical(held$segments, got$segments)) {
    stop(sprintf(paste0("the worker completed %d segments but %d reached this process; ",
                        "the cluster's connection lost some"), got$segments, held$segments))
  }
  held
}

