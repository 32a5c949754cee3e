# The one way this package talks to the nodes of a cluster, for the chain
# executor (R/exec-cluster.R) and the shards (R/shard.R).
#
# A message goes out or comes in whole with interrupts held (see
# with_interrupts_held()), so that an interrupt never leaves a connection
# in the middle of a message; what waits for a node between messages takes
# interrupts (ready_nodes() at once, receive_ready() within a tenth of a
# second). A message whose next bytes do not come within a few seconds
# (`message_stall_seconds()`: a node stopped, or dead, halfway through
# writing) fails instead of holding interrupts back for the connection's
# own timeout (a cluster's is 30 days by default). A node
# whose message failed halfway, or that is given up while it still owes an
# answer, has its connection closed: its stream is no longer in step with
# the master, and a closed connection makes any later use of the cluster
# fail loudly, instead of reading a stale answer as the next one.
#
# What is borrowed from parallel's internals lies in R/parallel-internals.R.

# Seconds a message being read or written may wait for its next bytes: a
# node writes a message in one go, so a pause of seconds within one means
# it stopped, while a busy machine can pause a process for a second.
message_stall_seconds <- function() getOption("morvane.message_stall_seconds", 2)

# Whether every node of `cl` has a socket connection that can be polled.
socket_cluster <- function(cl) {
  all(vapply(cl, function(node) inherits(node$con, "connection"), logical(1)))
}

# Sends `fun`(args[[j]]) to each node nodes[j], answered with `tag`, in one
# hold, and calls sent(i) for each node that got its request; each request
# goes as one write (written piece by piece, as serialize() to a connection
# writes, each piece after the first would wait for the node's
# acknowledgement, which its system delays), serialized only when its turn
# comes, so that large requests (rows for the shards) are not all held at
# once. Sending stops at the first node that cannot be written to: the
# value is NULL, or list(node, error) for that node. A request that cannot
# be serialized is an error, with nothing of it written.
send_requests <- function(cl, nodes, fun, args, tag, stall = message_stall_seconds(),
                          sent = function(i) NULL) {
  with_interrupts_held({
    for (j in seq_along(nodes)) {
      i <- nodes[j]
      xdr <- parallel_node_xdr(cl[[i]])
      bytes <- if (!is.null(xdr)) {
        serialize(parallel_exec_message(fun, args[[j]], tag), NULL, xdr = xdr)
      }
      ok <- tryCatch({
        if (is.null(bytes)) {
          parallel_send_call(cl[[i]], fun, args[[j]], tag)
        } else {
          with_socket_timeout(cl[[i]]$con, stall, writeBin(bytes, cl[[i]]$con))
        }
        TRUE
      }, error = function(e) e)
      bytes <- NULL
      if (!isTRUE(ok)) {
        if (!is.null(xdr)) close_node(cl, i)
        return(list(node = i, error = ok))
      }
      sent(i)
    }
  })
  NULL
}

# The nodes among `nodes` that have a message ready, after waiting up to
# `timeout` seconds for one: a wait that an interrupt ends.
ready_nodes <- function(cl, nodes, timeout) {
  if (!length(nodes)) return(integer())
  nodes[socketSelect(lapply(cl[nodes], `[[`, "con"), timeout = timeout)]
}

# For a request whose answers come in milliseconds (a round of the shards,
# many per iteration), a hold of interrupts for each wait would cost more
# than the round trip itself. So the wait and the reads that follow share
# one hold, and the wait is at most `slice_seconds()`; between two such
# waits the interrupt that came meanwhile is taken (take_interrupt_cpp()).
# An interrupt then waits no longer than a slice, plus the messages being
# read.
receive_ready <- function(cl, nodes, timeout, take, stall = message_stall_seconds()) {
  if (!length(nodes)) return(invisible())
  with_interrupts_held({
    ready <- nodes[socketSelect(lapply(cl[nodes], `[[`, "con"),
                                timeout = min(timeout, slice_seconds()))]
    read_messages(cl, ready, take, stall)
  })
}

slice_seconds <- function() 0.1

# Reads one message from each of `nodes` and hands it to take(i, msg) in
# the same hold, so that a message read is always filed. A read that fails
# (the node died, or stopped halfway through its message) closes the
# node's connection and hands take() the error.
read_messages <- function(cl, nodes, take, stall = message_stall_seconds()) {
  with_interrupts_held(for (i in nodes) {
    con <- cl[[i]]$con
    msg <- tryCatch(with_socket_timeout(con, stall, unserialize(con)), error = function(e) e)
    if (inherits(msg, "error")) close_node(cl, i)
    take(i, msg)
  })
  invisible()
}

# A node given up: its connection closed (see above). Whether the cluster
# is then refused by name (mark_cluster_unusable()) is the caller's call; a
# closed connection fails the next request to it either way.
close_node <- function(cl, i) {
  con <- cl[[i]]$con
  suspendInterrupts(if (inherits(con, "connection")) try(close(con), silent = TRUE))
  invisible()
}

# Evaluates `expr` with interrupts held back (see src/interrupts.cpp): for a
# read or write of whole messages on nodes' connections, and for filing
# what was read, so that an interrupt never finds a connection in the middle
# of a message or a message read but not yet recorded.
with_interrupts_held <- function(expr) {
  hold_interrupts_cpp(TRUE)
  on.exit(hold_interrupts_cpp(FALSE))
  suspendInterrupts(expr)
}

# Evaluates `expr` with the connection's waits for data bounded by
# `seconds` (whole seconds, at least one).
with_socket_timeout <- function(con, seconds, expr) {
  if (!has_socket_timeout) return(expr)
  old <- socketTimeout(con, socket_seconds(seconds))
  on.exit(try(socketTimeout(con, old), silent = TRUE))
  expr
}

has_socket_timeout <- exists("socketTimeout", baseenv())

socket_seconds <- function(seconds) as.integer(min(ceiling(max(seconds, 1)), 2^31 - 1))

# A cluster that lists one node twice would send two requests to one
# process and read one answer as the other's (or wait for ever for the
# second): refused before anything is sent, by the nodes' connections.
refuse_repeated_connections <- function(cl) {
  ids <- cluster_ids(cl)
  for (i in seq_along(ids)[-1L]) {
    if (is.null(ids[[i]])) next
    for (j in seq_len(i - 1L)) {
      if (identical(ids[[i]], ids[[j]])) {
        stop_arg("`cl` lists one worker twice: its workers ", j, " and ", i, " are the ",
                 "same connection. Give each worker of the cluster once.")
      }
    }
  }
  invisible(cl)
}

# The same, by the process and host each node said it runs on (`info`, a
# list of list(pid, host) in node order).
refuse_repeated_processes <- function(info) {
  key <- vapply(info, function(x) paste(x$host, x$pid), character(1))
  dup <- which(duplicated(key))
  if (length(dup)) {
    i <- dup[1L]
    j <- match(key[i], key)
    stop_arg("`cl` lists one worker twice: its workers ", j, " and ", i, " are the same ",
             "process (", info[[i]]$pid, " on ", info[[i]]$host, "). Give each worker of ",
             "the cluster once.")
  }
  invisible(info)
}
