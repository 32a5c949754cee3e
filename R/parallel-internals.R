# What this package borrows from the parallel package beyond its exported
# interface, in one place. parallel exports no call to drive one node of a
# cluster, to read one node's answer, or for a forked child to leave, so
# these pieces lean on how parallel (R 3.5 to 4.x) works inside; each says
# what it relies on. Nothing else in the package names parallel's internals.

# The request to a node to evaluate fun(args) and answer with `tag`, as
# parallel's sendCall() builds it. Relies on the node's work loop
# (workLoop(), in every node that makeCluster() starts) taking a list with
# type "EXEC" and data list(fun, args, return, tag), and answering with a
# list(type = "VALUE", value, success, time, tag).
parallel_exec_message <- function(fun, args, tag) {
  list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = tag),
       tag = NULL)
}

# A message that a node sends the master unasked, in the shape of a work
# loop's answer, so that parallel's own readers would take it as an
# answer. The master reads these itself, by their tag.
parallel_value_message <- function(value, tag) {
  list(type = "VALUE", value = value, success = TRUE, time = NULL, tag = tag)
}

# How a socket node's messages are serialized: TRUE for a SOCKnode (XDR,
# what makePSOCKcluster() makes), FALSE for a SOCK0node (native byte
# order, makePSOCKcluster(useXDR = FALSE)), NULL for a node of another
# class, which is then written to by parallel's own sendCall().
parallel_node_xdr <- function(node) {
  if (inherits(node, "SOCKnode")) TRUE else if (inherits(node, "SOCK0node")) FALSE
}

# parallel's sendCall() and recvResult(), for nodes of other classes (an
# MPI node, say), whose messages go by their own methods.
parallel_send_call <- function(node, fun, args, tag) {
  utils::getFromNamespace("sendCall", "parallel")(node, fun, args, tag = tag)
}

parallel_recv_result <- function(node) {
  utils::getFromNamespace("recvResult", "parallel")(node)
}

# The connection of a cluster node to its master, seen from inside the
# node's work loop: workLoop(master) holds it as the local variable
# `master`, a node with element `con`. NULL outside a work loop.
parallel_master_connection <- function() {
  for (f in rev(sys.frames())) {
    m <- get0("master", envir = f, inherits = FALSE)
    if (is.list(m) && inherits(m$con, "connection")) return(m$con)
  }
  NULL
}

# Ends a child forked by mcparallel() at once (by _exit, running no R
# code of the caller), after handing `send` to the master as the job's
# result when it is not NULL. This is parallel's mcexit(), documented in
# ?mcfork but not exported; mccollect() then gives `send` as the job's
# value.
parallel_fork_exit <- function(code, send = NULL) {
  utils::getFromNamespace("mcexit", "parallel")(code, send = send)
}

# TRUE in a process forked by parallel (mcparallel(), mclapply(), the nodes
# of makeForkCluster()): parallel's isChild(), which reads the flag its
# fork code sets in the child; FALSE where that is not available.
parallel_is_child <- function() {
  is_child <- tryCatch(utils::getFromNamespace("isChild", "parallel"), error = function(e) NULL)
  isTRUE(tryCatch(is_child(), error = function(e) FALSE))
}

# The port of the master that this PSOCK node was started to connect to:
# makePSOCKcluster() starts each node's R with an argument PORT=<port>
# (read by parallel's workRSOCK()). NA elsewhere.
parallel_node_port <- function() {
  port <- sub("^PORT=", "", grep("^PORT=[0-9]+$", commandArgs(), value = TRUE))
  if (length(port) == 1L) as.integer(port) else NA_integer_
}
