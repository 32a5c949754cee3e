# What the workers of a parallel run tell this process while they run, and
# what this process does when one of them stops telling it anything.
#
# After every segment a worker hands on what the segment added to its chain
# (a "delta": the segment's draws, counts and the state it ended in): a
# forked worker as a file in the run's directory, a node of a cluster as a
# message over its connection, which reaches this process from any machine.
# This process applies the deltas to its copy of the chain as they come, so
# that it holds every completed segment whatever happens to the worker
# afterwards (an interrupt, a worker that hangs, a node that dies), and so
# that it knows when each worker last made progress. A worker that has sent
# nothing for longer than the hang bound is declared hung.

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

# Seconds without a completed segment after which a worker is hung: as
# given, else 10 times the expected time of a worker's segment and at least
# 20 seconds (a loaded machine can slow a segment down several times).
hang_bound <- function(ctl, plan) {
  if (!is.null(ctl$hang_seconds)) return(ctl$hang_seconds)
  max(20, 10 * plan_seconds(plan, NULL))
}

# How long an interrupted run waits for its workers' last answers before it
# returns what it holds.
interrupt_wait_seconds <- function() getOption("morvane.interrupt_wait", 1)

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

# A forked worker's deltas: one file per segment, written whole under
# another name and then renamed, so that a file that exists is complete.
delta_file <- function(progress_file, segment) paste0(progress_file, "-", segment, ".rds")

write_delta_file <- function(ch, progress_file) {
  tmp <- paste0(progress_file, "-partial")
  try({
    saveRDS(segment_delta(ch), tmp, compress = FALSE)
    file.rename(tmp, delta_file(progress_file, ch$segments))
  }, silent = TRUE)
  invisible()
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
    st$runs[[k]] <- apply_delta(st$runs[[k]], d)
    unlink(f)
    got <- TRUE
  }
  got
}

# The connection of a cluster node to this process, seen from inside the
# node's work loop (parallel's loop holds it as `master`); NULL elsewhere.
master_connection <- function() {
  for (f in rev(sys.frames())) {
    m <- get0("master", envir = f, inherits = FALSE)
    if (is.list(m) && inherits(m$con, "connection")) return(m$con)
  }
  NULL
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

# On the worker: hands on the segment just completed. TRUE when it went
# over the connection.
report_segment <- function(ch, progress_file, con, tag) {
  if (is.null(con)) {
    if (!is.null(progress_file)) write_delta_file(ch, progress_file)
    return(FALSE)
  }
  sent <- try(serialize(list(type = "VALUE", value = segment_delta(ch), success = TRUE,
                             time = NULL, tag = paste(tag, "progress")), con),
              silent = TRUE)
  !inherits(sent, "try-error")
}

# The chain that a node hands back at its end. When every segment went over
# the connection the master holds all of it already, so only its length
# goes back, which keeps the last answer small and quick to read after an
# interrupt.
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

# Clusters with a node that hung: a later run would wait for it for ever, so
# they are refused at once. A cluster is known by its nodes' connections,
# whose pointers a new cluster never shares.
unusable_clusters <- new.env(parent = emptyenv())
unusable_clusters$ids <- list()

cluster_ids <- function(cl) {
  lapply(cl, function(node) if (inherits(node$con, "connection")) attr(node$con, "conn_id"))
}

mark_cluster_unusable <- function(cl) {
  unusable_clusters$ids <- c(unusable_clusters$ids, Filter(Negate(is.null), cluster_ids(cl)))
  invisible()
}

cluster_unusable <- function(cl) {
  ids <- Filter(Negate(is.null), cluster_ids(cl))
  any(vapply(ids, function(id) any(vapply(unusable_clusters$ids, identical, logical(1), id)),
             logical(1)))
}

refuse_unusable_cluster <- function(cl) {
  if (cluster_unusable(cl)) {
    stop_arg("`cl` cannot be used: one of its workers hung in an earlier run and may ",
             "never answer again. Stop it with parallel::stopCluster() and make a new ",
             "cluster.")
  }
  invisible(cl)
}
