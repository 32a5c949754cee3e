# Rows sharded over the nodes of a cluster. The master keeps only sizes and
# checks; each node keeps its rows and answers requests with exact partial
# sums (R/shard-node.R, src/shard.cpp), which the master merges and rounds
# once, so that a run gives the draws of one process holding all the rows.

#' Rows of a model held by the nodes of a cluster
#'
#' Spreads the rows of a built-in-family model over the nodes of a cluster of
#' the parallel package (made by [parallel::makePSOCKcluster()] on this or
#' other hosts, or any cluster of socket nodes, such as those of
#' `parallelly::makeClusterPSOCK()`; the MPI nodes of
#' `parallel::makeCluster(type = "MPI")` work too, though each round trip
#' to them takes tens of milliseconds), so that [mh_sample()] can
#' sample a model whose data do not fit one machine, or that one machine
#' samples too slowly. Each node keeps its rows; the master keeps only their
#' sizes, names and checks.
#'
#' With `load`, each node reads its own rows: `load(node, nodes, ...)` runs on
#' node `node` of `nodes` (with the values given in `...`) and returns
#' `list(X = , y = , weights = , offset = )` for that node's rows (`weights`
#' and `offset` may be left out), from a file, a database or whatever the
#' function reads, so that the master never holds `X`. With `X` and `y`
#' instead, data held here are split into consecutive blocks of rows, as even
#' as possible or of the sizes `rows`, and sent to the nodes.
#'
#' Every shard is checked on its node before anything else: a matrix `X`
#' with a value that is `NA` or not finite, a `y`, `weights` or `offset` of
#' the wrong length or with such a value, and negative weights are refused,
#' naming the node and the shard's first bad row; shards whose numbers or
#' names of columns disagree are refused. The checks that depend on the
#' family (counts, proportions, positive values) are made on the nodes by
#' [mh_sample()] before it samples.
#'
#' @section Same draws as one process:
#' `mh_sample(sh, family = ...)` gives, for the same seed, the draws,
#' acceptance rates and final `.Random.seed` that `mh_sample(X, y, ...)`
#' gives on the rows gathered in one process, for any number of nodes and
#' any split of the rows: every log-likelihood, gradient and cross-product is
#' an exact sum over the rows, rounded once on the master. With the random
#' walk on, each node keeps the linear predictors of its rows as one process
#' keeps them for all the rows (and rebuilds them at the same iterations), so
#' the walk's values are the same doubles too. A batch of t proposals (and
#' their walk steps) costs one round trip to every node, carrying the
#' coefficients out and 69 numbers per proposal back; a random-walk step
#' costs one more, carrying a few numbers out (the chain's decisions) and 69
#' back. The nodes run their passes on `threads` threads each.
#'
#' @section Nodes that die or stop:
#' A node whose connection fails is reported at once. One that stops
#' answering is reported when a request has waited longer than 20 times the
#' slowest answer the nodes have given so far to a request of the same kind
#' (more for a request with more proposals), and never less than 5 seconds:
#' a stopped node is reported within seconds in an ordinary run, while nodes
#' whose every answer takes long, on large data, are given as long as their
#' own answers have shown they need. The first request of a kind waits 20
#' times the slowest answer of any kind so far (loading the rows among them).
#' `hang_seconds` of [mh_sample()] (or the option `morvane.shard_seconds`)
#' sets a fixed bound instead. Either way the node is named, the run ends
#' with the draws it has completed, and the cluster cannot be used again:
#' the node's connection is closed, so that its late answer is never read
#' as the answer to a later call. An interrupt is taken at once, whatever
#' the nodes are doing; a node that then still owes an answer has its
#' connection closed in the same way. A cluster that lists one node twice
#' (the same connection, or the same process) is refused before anything
#' is sent.
#'
#' @param cl A cluster from [parallel::makeCluster()] whose nodes can load
#'   morvane; one shard per node.
#' @param load A function `function(node, nodes, ...)` run on each node that
#'   returns that node's rows, or `NULL` to split `X` and `y` given here.
#' @param ... Values passed to `load`; refused with `X`, which takes none.
#' @param X,y,weights,offset The model's rows, held here, when `load` is
#'   `NULL`: a numeric model matrix, its response, and optional prior weights
#'   and offset.
#' @param rows Optional numbers of rows for the nodes (summing to `nrow(X)`);
#'   by default as even as possible.
#' @return An object of class `"morvane_shards"`, a small handle: the
#'   cluster, and each node's rows, columns and memory. Pass it to
#'   [mh_sample()] in place of `X`; [shard_drop()] frees the rows on the
#'   nodes.
#' @seealso [mh_sample()].
#' @examples
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' set.seed(1)
#' X <- cbind(1, rnorm(1000))
#' y <- rpois(1000, exp(0.3 + 0.5 * X[, 2]))
#' sh <- shard_data(cl, X = X, y = y)
#' sh
#' fit <- mh_sample(sh, family = "poisson", n_draws = 500, chains = 2)
#' shard_drop(sh)
#' parallel::stopCluster(cl)
#' }
#' @export
shard_data <- function(cl, load = NULL, ..., X = NULL, y = NULL, weights = NULL,
                       offset = NULL, rows = NULL) {
  if (!inherits(cl, "cluster") || length(cl) < 1L) {
    stop_arg("`cl` must be a cluster from parallel::makeCluster(), not ", describe(cl), ".")
  }
  refuse_unusable_cluster(cl)
  refuse_repeated_connections(cl)
  nodes <- length(cl)
  if (is.null(load) == is.null(X)) {
    stop_arg("Give either `load`, a function that reads each node's rows there, or `X` ",
             "and `y`, data held here to be split over the nodes.")
  }
  if (!is.null(load) && !is.function(load)) {
    stop_arg("`load` must be a function(node, nodes, ...), not ", describe(load), ".")
  }
  # `...` goes to `load` alone; with `X` nothing would read it.
  if (is.null(load) && ...length() > 0L) {
    given <- names(match.call(expand.dots = FALSE)$...)
    if (is.null(given)) given <- rep("", ...length())
    shown <- ifelse(nzchar(given), paste0("`", given, "`"), "an unnamed value")
    stop_arg("shard_data() with `X` takes no further arguments (", paste(shown, collapse = ", "),
             " given): values in `...` are passed to `load` only. The arguments for rows ",
             "held here are `X`, `y`, `weights`, `offset` and `rows`.")
  }
  sh <- structure(list(cl = cl, id = new_shard_id(), nodes = NULL), class = "morvane_shards")
  shard_hello(sh)
  if (!is.null(load)) {
    load <- ship_closure(load)
    args <- lapply(seq_len(nodes), function(i) {
      list(sh$id, i, nodes, NULL, load, list(...))
    })
  } else {
    if (is.null(y)) stop_arg("Give `y` with `X`.")
    X <- data_frame_matrix(X, "X")
    if (!is.matrix(X)) stop_arg("`X` must be a numeric matrix, not ", describe(X), ".")
    n <- nrow(X)
    if (length(y) != n) {
      stop_arg("`y` has ", length(y), " elements but `X` has ", n, " rows.")
    }
    for (v in list(list(weights, "weights"), list(offset, "offset"))) {
      if (!is.null(v[[1L]]) && length(v[[1L]]) != n) {
        stop_arg("`", v[[2L]], "` has ", length(v[[1L]]), " elements but `X` has ", n, " rows.")
      }
    }
    rows <- shard_rows(rows, n, nodes)
    ends <- cumsum(rows)
    args <- lapply(seq_len(nodes), function(i) {
      idx <- seq_len(rows[i]) + (ends[i] - rows[i])
      part <- list(X = X[idx, , drop = FALSE], y = unname(as.vector(y)[idx]),
                   weights = if (!is.null(weights)) as.vector(weights)[idx],
                   offset = if (!is.null(offset)) as.vector(offset)[idx])
      list(sh$id, i, nodes, part, NULL, list())
    })
  }
  got <- shard_round(sh, "shard_node_put", args, bound = shard_load_seconds())
  sh$nodes <- lapply(seq_len(nodes), function(i) {
    g <- got[[i]]
    list(pid = g$pid, host = g$host, n = g$n, p = g$p, colnames = g$colnames, bytes = g$bytes)
  })
  problems <- vapply(got, function(g) if (is.null(g$problem)) NA_character_ else g$problem,
                     character(1))
  if (any(!is.na(problems))) {
    i <- which(!is.na(problems))[1L]
    shard_drop(sh)
    stop_arg("The shard of ", shard_node_name(sh, i, got), " is refused: ", problems[i])
  }
  widths <- vapply(sh$nodes, `[[`, numeric(1), "p")
  if (any(widths != widths[1L])) {
    i <- which(widths != widths[1L])[1L]
    shard_drop(sh)
    stop_arg("The shards disagree on the columns of `X`: ", shard_node_name(sh, 1L), " has ",
             widths[1L], " and ", shard_node_name(sh, i), " has ", widths[i], ".")
  }
  if (widths[1L] < 1L) {
    shard_drop(sh)
    stop_arg("`X` must have at least one column.")
  }
  names1 <- sh$nodes[[1L]]$colnames
  for (i in seq_len(nodes)[-1L]) {
    if (!identical(sh$nodes[[i]]$colnames, names1)) {
      shard_drop(sh)
      stop_arg("The shards disagree on the names of the columns of `X`: ",
               shard_node_name(sh, 1L), " has ", shard_names_text(names1), " and ",
               shard_node_name(sh, i), " has ", shard_names_text(sh$nodes[[i]]$colnames), ".")
    }
  }
  if (sum(vapply(sh$nodes, `[[`, numeric(1), "n")) < 1) {
    shard_drop(sh)
    stop_arg("The shards hold no rows.")
  }
  sh
}

shard_names_text <- function(nm) {
  if (is.null(nm)) return("none")
  shown <- paste0("\"", utils::head(nm, 4L), "\"", collapse = ", ")
  if (length(nm) > 4L) paste0(shown, ", ...") else shown
}

# Row counts for the nodes: as given (checked) or as even as possible.
shard_rows <- function(rows, n, nodes) {
  if (is.null(rows)) return(diff(floor(seq(0, n, length.out = nodes + 1L))))
  ok <- is.numeric(rows) && length(rows) == nodes && !anyNA(rows) && all(rows >= 0) &&
    all(rows == floor(rows)) && sum(rows) == n
  if (!ok) {
    stop_arg("`rows` must give the number of rows of each of the ", nodes, " nodes, ",
             "whole numbers that add up to ", n, " (the rows of `X`).")
  }
  as.double(rows)
}

#' @rdname shard_data
#' @param x A `"morvane_shards"` handle.
#' @export
print.morvane_shards <- function(x, ...) {
  nodes <- x$nodes
  n <- vapply(nodes, `[[`, numeric(1), "n")
  rows <- function(v) format(v, big.mark = ",", scientific = FALSE)
  cat(sprintf("Rows of a model on %d node%s: %s rows, %d columns\n", length(nodes),
              if (length(nodes) == 1L) "" else "s", rows(sum(n)), nodes[[1L]]$p))
  for (i in seq_along(nodes)) {
    cat(sprintf("  node %d (process %s on %s): %s rows, %s\n", i, nodes[[i]]$pid,
                nodes[[i]]$host, rows(n[i]),
                format_bytes(nodes[[i]]$bytes)))
  }
  invisible(x)
}

#' @rdname shard_data
#' @param sh A `"morvane_shards"` handle.
#' @export
shard_drop <- function(sh) {
  if (!inherits(sh, "morvane_shards")) stop_arg("`sh` must be a result of shard_data().")
  if (!cluster_unusable(sh$cl)) {
    tryCatch(shard_round(sh, "shard_node_drop", rep(list(list(sh$id)), length(sh$cl)),
                         bound = 10),
             error = function(e) NULL)
  }
  invisible(NULL)
}

new_shard_id <- function() {
  cluster_runs$count <- cluster_runs$count + 1L
  paste0("shards:", Sys.getpid(), ":", cluster_runs$count)
}

shard_load_seconds <- function() getOption("morvane.shard_load_seconds", 3600)

shard_node_name <- function(sh, i, got = NULL) {
  info <- if (!is.null(sh$nodes)) sh$nodes[[i]] else if (!is.null(got)) got[[i]]
  if (is.null(info$pid)) return(sprintf("node %d", i))
  sprintf("node %d (process %s on %s)", i, info$pid, info$host)
}

# The first contact: each node's process and whether it finds morvane, so
# that a node without it is named instead of failing on the first request,
# and a process listed twice is refused before it gets two shards.
shard_hello <- function(sh) {
  hello <- function() {
    list(ok = requireNamespace("morvane", quietly = TRUE), pid = Sys.getpid(),
         host = Sys.info()[["nodename"]])
  }
  environment(hello) <- baseenv()
  got <- shard_round(sh, hello, rep(list(list()), length(sh$cl)), bound = 60)
  bad <- which(!vapply(got, function(g) isTRUE(g$ok), logical(1)))
  if (length(bad)) {
    stop_arg("morvane is not installed where ", shard_node_name(sh, bad[1L], got),
             " looks for packages; install it there or set the nodes' library paths.")
  }
  refuse_repeated_processes(got)
  invisible(got)
}

shard_error <- function(msg, lost = FALSE) {
  stop(structure(class = c(if (lost) "morvane_shard_lost", "morvane_shard_error", "error",
                           "condition"),
                 list(message = msg, call = NULL)))
}

# How long a node may take over a request before it is taken as hung, when
# neither `hang_seconds` nor the option morvane.shard_seconds fixes it: 20
# times the slowest answer seen so far to a request of the same kind from
# these shards (scaled up by its units, the columns of a batch, say), and
# never less than 5 seconds. A stopped node is then reported within seconds
# of the request it does not answer, while a node on large data, whose
# every answer takes long, has as long as its own answers have shown it
# needs. The first request of a kind has 20 times the slowest answer of any
# kind so far (loading the rows, which reads them all, among them), and 60
# seconds where nothing is known yet.
shard_hang_floor <- 5
shard_hang_factor <- 20
shard_hang_unknown <- 60

shard_timing <- new.env(parent = emptyenv())

shard_deadline_seconds <- function(sh, kind, units) {
  t <- shard_timing[[sh$id]]
  if (is.null(t)) return(shard_hang_unknown)
  slowest <- t$slowest[[kind]]
  expected <- if (is.null(slowest)) t$any else max(slowest, t$per_unit[[kind]] * units)
  max(shard_hang_floor, shard_hang_factor * expected)
}

# Keeps the slowest node's answer to one request of `kind`.
shard_record_timing <- function(sh, kind, units, seconds) {
  t <- shard_timing[[sh$id]]
  if (is.null(t)) {
    t <- shard_timing[[sh$id]] <- new.env(parent = emptyenv())
    t$slowest <- t$per_unit <- list()
    t$any <- 0
  }
  if (is.null(t$slowest[[kind]]) || seconds > t$slowest[[kind]]) t$slowest[[kind]] <- seconds
  per_unit <- seconds / max(units, 1)
  if (is.null(t$per_unit[[kind]]) || per_unit > t$per_unit[[kind]]) {
    t$per_unit[[kind]] <- per_unit
  }
  if (seconds > t$any) t$any <- seconds
  invisible(NULL)
}

# One request to every node, `fun` with node i's arguments args[[i]], and
# their answers in node order, over the cluster transport
# (R/cluster-transport.R): each request and each answer goes whole with
# interrupts held, and the waits between them take interrupts. A node
# whose connection fails is reported at once, one that gives no answer
# within `bound` seconds after that (by default by the rule above, for a
# request of `kind` with `units` of work), and either leaves the cluster
# unusable. When the round ends early (a lost node, an interrupt, an
# error), the answers still owed are read within a short wait and a node
# that still owes one then has its connection closed, so that nothing of
# the round is left to be read as a later answer. An error on a node is
# raised here, naming the node, once every other node has answered.
shard_round <- function(sh, fun, args, bound = NULL, kind = NULL, units = 1) {
  cl <- sh$cl
  if (is.null(kind)) kind <- if (is.character(fun)) fun else "call"
  if (is.null(bound)) bound <- shard_deadline_seconds(sh, kind, units)
  fun <- node_call(fun)
  if (length(unusable_clusters$ids) && cluster_unusable(cl)) {
    shard_error(paste0("The cluster of the shards cannot be used: one of its nodes died or ",
                       "hung earlier. Stop it with parallel::stopCluster(), make a new ",
                       "cluster and call shard_data() again."))
  }
  nodes <- seq_along(cl)
  cluster_runs$count <- cluster_runs$count + 1L
  tag <- paste0(sh$id, ":", cluster_runs$count)
  out <- vector("list", length(cl))
  lost <- NULL
  waiting <- integer()
  on.exit(if (length(waiting) && socket_cluster(cl)) settle_round(cl, waiting, tag))
  sent_at <- proc.time()[[3L]]
  deadline <- sent_at + bound
  take <- function(i, msg) {
    if (inherits(msg, "error")) {
      if (is.null(lost)) {
        lost <<- list(i = i, what = if (proc.time()[[3L]] >= deadline) {
          sprintf("gave no answer within %.3g seconds", bound)
        } else {
          paste0("stopped responding (", conditionMessage(msg), ")")
        })
      }
      waiting <<- setdiff(waiting, i)
      return()
    }
    if (!identical(msg$tag, tag)) return() # an answer an earlier request left behind
    out[i] <<- list(msg$value)
    waiting <<- setdiff(waiting, i)
  }
  # The requests and the first wait for their answers share one hold (see
  # receive_ready()).
  stall <- min(bound, message_stall_seconds())
  with_interrupts_held({
    failed <- send_requests(cl, nodes, fun, args, tag, stall,
                            sent = function(i) waiting <<- c(waiting, i))
    if (!is.null(failed)) {
      lost <- list(i = failed$node,
                   what = paste0("cannot be written to (", conditionMessage(failed$error), ")"))
    }
    if (!socket_cluster(cl)) {
      for (i in waiting) out[i] <- list(parallel_recv_result(cl[[i]]))
      waiting <- integer()
    }
    receive_ready(cl, waiting, deadline - proc.time()[[3L]], take, stall)
  })
  while (length(waiting)) {
    take_interrupt_cpp()
    left <- deadline - proc.time()[[3L]]
    if (left <= 0) {
      if (is.null(lost)) {
        lost <- list(i = waiting[1L], what = sprintf("gave no answer within %.3g seconds", bound))
      }
      break
    }
    receive_ready(cl, waiting, left, take, stall)
  }
  if (is.null(lost)) {
    shard_record_timing(sh, kind, units, proc.time()[[3L]] - sent_at)
  } else {
    # Nodes past the deadline are given up at once; a node that failed
    # leaves the others' answers to be read in the short wait.
    if (length(waiting) && proc.time()[[3L]] >= deadline) {
      for (i in waiting) close_node(cl, i)
      waiting <- integer()
    }
    mark_cluster_unusable(cl)
    close_node(cl, lost$i)
    shard_error(paste0(shard_node_name(sh, lost$i), " of the shards ", lost$what,
                       "; the cluster cannot be used again: stop it and make a new one."),
                lost = TRUE)
  }
  for (i in nodes) {
    if (inherits(out[[i]], "try-error")) {
      shard_error(paste0("On ", shard_node_name(sh, i), " of the shards: ",
                         sub("\n$", "", as.character(out[[i]]))))
    }
  }
  out
}

# The answers to request `tag` that `nodes` still owe when a round ends
# early, read within the wait an interrupt allows (a further interrupt ends
# it); a node that still owes one then has its connection closed.
settle_round <- function(cl, nodes, tag) {
  deadline <- proc.time()[[3L]] + interrupt_wait_seconds()
  take <- function(i, msg) {
    if (inherits(msg, "error") || identical(msg$tag, tag)) nodes <<- setdiff(nodes, i)
  }
  tryCatch(
    while (length(nodes) && (left <- deadline - proc.time()[[3L]]) > 0) {
      read_messages(cl, ready_nodes(cl, nodes, min(left, 0.2)), take)
    },
    interrupt = function(cnd) NULL)
  if (length(nodes)) mark_cluster_unusable(cl)
  for (i in nodes) close_node(cl, i)
  invisible()
}

# What goes to a node for one of this package's functions there, named by
# `fun`: a small wrapper that calls it by name, not the function itself,
# whose byte code would travel with every request (about 3.5 kB, more than
# a walk step's numbers). A function given as such goes as it is.
node_call <- function(fun) {
  if (!is.character(fun)) return(fun)
  got <- shard_calls$wrappers[[fun]]
  if (!is.null(got)) return(got)
  # function(...) morvane:::fun(...), in the base environment.
  f <- function(...) NULL
  body(f) <- as.call(list(call(":::", as.name("morvane"), as.name(fun)), as.name("...")))
  environment(f) <- baseenv()
  shard_calls$wrappers[[fun]] <- f
  f
}

shard_calls <- new.env(parent = emptyenv())
shard_calls$wrappers <- list()
