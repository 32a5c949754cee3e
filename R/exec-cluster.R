# Chains on the nodes of a cluster from parallel::makeCluster(), as an
# executor of the run's loop (see R/exec-loop.R). The nodes are driven one
# by one over the cluster transport (R/cluster-transport.R) and their
# sockets polled, so that a failed or dead node is reported at once, naming
# the chain and the node, and so that an interrupt or an error leaves no
# result unread on any node: the next use of the cluster, by this package
# or by anyone, then reads its own answers. A node's stop goes over its
# connection. A node that does not answer in time has its connection
# closed and leaves the cluster unusable: later runs refuse it at once, and
# any other use of it fails instead of reading a stale answer.
cluster_executor <- function(cl, def, exec, st, plan, bound) {
  def <- definition_for_worker(def)
  if (!socket_cluster(cl)) {
    return(blocking_cluster_executor(cl, def, exec, st, plan))
  }
  refuse_unusable_cluster(cl)
  tag <- new_cluster_tag()
  busy <- integer() # chain on each node that runs one, named by node
  # By node, the tags of the answers that it still owes this run: a node is
  # free again, for this run or for anyone, only once all of them are read.
  owed <- list()
  inbox <- list() # answers read and not yet handed to the run
  info <- vector("list", length(cl))
  node_name <- function(i) {
    sprintf("worker %d of `cl`, process %s on %s", i, info[[i]]$pid, info[[i]]$host)
  }
  owe <- function(i, t) owed[[as.character(i)]] <<- c(owed[[as.character(i)]], t)
  settle <- function(i, t) {
    left <- setdiff(owed[[as.character(i)]], t)
    owed[[as.character(i)]] <<- if (length(left)) left # NULL drops the node
  }
  forget <- function(i) {
    owed[[as.character(i)]] <<- NULL
    busy <<- busy[names(busy) != as.character(i)]
  }
  # Sends a call to node i that answers with tag `t`; the whole message goes
  # out before an interrupt is taken, and the answer is owed from then on.
  # `fail` gets the error when the node cannot be written to.
  send <- function(i, fun, args, t, fail = function(e) broken_cluster(i, e)) {
    failed <- with_interrupts_held({
      f <- send_requests(cl, i, fun, list(args), t)
      if (is.null(f)) owe(i, t)
      f
    })
    if (!is.null(failed)) fail(failed$error)
    invisible()
  }
  # Reads the messages that the nodes owing answers have ready, waiting up
  # to `timeout` seconds for one; only that wait takes an interrupt. Each
  # message is read whole and filed before an interrupt is taken: completed
  # segments are applied to the chains at once, answers go to the inbox. A
  # node whose connection fails is taken as dead.
  receive <- function(timeout) {
    nodes <- as.integer(names(owed))
    read_messages(cl, ready_nodes(cl, nodes, timeout), file_message)
  }
  file_message <- function(i, msg) {
    key <- as.character(i)
    k <- if (key %in% names(busy)) busy[[key]] else NA_integer_
    if (inherits(msg, "error")) {
      forget(i)
      inbox[[length(inbox) + 1L]] <<- list(k = k, node = i, dead = TRUE,
                                            message = conditionMessage(msg))
      return()
    }
    t <- msg$tag
    if (!is.na(k) && identical(t, paste(tag, k, "progress"))) {
      receive_delta(st, k, msg$value)
      return()
    }
    if (!is.character(t) || !(t %in% owed[[key]])) return() # left from an older run
    settle(i, t)
    if (identical(t, paste(tag, "hello"))) {
      info[i] <<- list(msg$value)
    } else if (!is.na(k) && identical(t, paste(tag, k))) {
      busy <<- busy[names(busy) != key]
      # A stop that the chain read itself was answered by this answer; one
      # it did not read is answered by parallel's work loop in turn.
      if (is.list(msg$value) && isTRUE(msg$value$stop_read)) settle(i, paste(tag, k, "stop"))
      inbox[[length(inbox) + 1L]] <<- list(k = k, node = i, dead = FALSE, value = msg$value)
    }
  }
  # A node's answer as the run's loop takes it.
  answer <- function(a) {
    where <- node_name(a$node)
    if (a$dead) {
      return(list(k = a$k, where = where, error = simpleError(paste0(
        "the worker stopped responding (", a$message, "); `cl` can no longer be used: ",
        "stop it and make a new cluster."))))
    }
    v <- a$value
    if (inherits(v, "try-error")) {
      return(list(k = a$k, where = where, error = simpleError(as.character(v))))
    }
    if (!is.null(v$error)) return(list(k = a$k, where = where, error = worker_error(v$error)))
    list(k = a$k, where = where, chain = v$chain)
  }
  free_nodes <- function() setdiff(seq_along(cl), as.integer(names(owed)))
  ex <- list(
    workers = length(cl), timing = plan,
    # A node must finish its segment and answer for `cl` to stay usable.
    settle_seconds = plan_seconds(plan),
    # The first contact also loads morvane on fresh nodes, which can take a
    # while on a busy machine: it gets a minute at least.
    open = function() {
      cluster_hello(cl, send, receive, function() owed, tag, max(bound, 60))
      for (a in inbox) if (a$dead) broken_cluster(a$node, simpleError(a$message))
      check_hello(info)
      refuse_repeated_processes(info)
      warn_oversubscribed(info, exec$threads)
    },
    free = function() length(free_nodes()),
    start = function(k) {
      i <- free_nodes()[1L]
      with_interrupts_held({
        send(i, worker_chain, list(def, st$runs[[k]], plan, exec$threads, NULL, NULL,
                                   paste(tag, k)),
             paste(tag, k))
        busy[[as.character(i)]] <<- k
        st$heard[[as.character(k)]] <- proc.time()[[3L]]
      })
    },
    running = function() unname(busy),
    where = function(k) node_name(as.integer(names(busy)[busy == k][1L])),
    poll = function(timeout) {
      receive(timeout)
      while (length(inbox)) {
        a <- inbox[[1L]]
        inbox[[1L]] <<- NULL
        st$arrived[[length(st$arrived) + 1L]] <- answer(a)
      }
    },
    # The busy nodes are told over their connections to stop after their
    # current segment. A node must not be left with an answer or a stop
    # unread: the answer would block it, and the stop would be taken as the
    # next call of whoever uses `cl`; so what the run waits for after the
    # stop includes the answers to the stops.
    signal_stop = function() {
      for (key in names(busy)) {
        k <- busy[[key]]
        if (!(paste(tag, k, "stop") %in% owed[[key]])) {
          send(as.integer(key), stop_reply, list(), paste(tag, k, "stop"),
               fail = function(e) forget(as.integer(key)))
        }
      }
    },
    pending = function() length(owed) > 0L,
    # A node that still owes anything after the wait makes `cl` unusable,
    # which the warning says, and has its connection closed: what it owes
    # would otherwise be read later as the answer to someone else's call.
    settle = function(warn) {
      if (length(owed)) {
        mark_cluster_unusable(cl)
        for (key in names(owed)) close_node(cl, as.integer(key))
        if (warn) {
          warning("`cl` still has unfinished chains and cannot be used again: stop it and ",
                  "make a new cluster.", call. = FALSE)
        }
      }
      owed <<- list()
      busy <<- integer()
    },
    hung = function(msg) {
      mark_cluster_unusable(cl)
      paste0(msg, "; `cl` cannot be used again, stop it and make a new cluster")
    },
    close = function() invisible()
  )
  # After an error nothing of the run may stay unread on the nodes either.
  ex$close <- function() {
    if (length(owed) && !cluster_unusable(cl)) wind_down(ex, st, bound)
  }
  ex
}

# What a node runs when it gets a stop after its chain has ended: parallel's
# work loop evaluates it as a call, and its answer is read like any other.
stop_reply <- function() TRUE
environment(stop_reply) <- baseenv()

# Nodes of one machine that together ask for more threads than it has
# cores slow each other down (two nodes of two threads on two cores ran
# three times slower than on one thread each): said once per machine.
warn_oversubscribed <- function(info, threads) {
  if (is.null(threads) || threads <= 1L) return(invisible())
  hosts <- vapply(info, function(x) as.character(x$host), character(1))
  for (h in unique(hosts)) {
    on_host <- which(hosts == h)
    cores <- info[[on_host[1L]]]$cores
    asked <- length(on_host) * threads
    if (is.numeric(cores) && !is.na(cores) && asked > cores) {
      warning(structure(class = c("morvane_threads_warning", "warning", "condition"),
                        list(message = sprintf(paste0(
                          "%d workers of `cl` on %s with `threads` = %d ask for %d threads on ",
                          "its %d cores; they then share the cores and run slower than with ",
                          "`threads` = %d."), length(on_host), h, threads, asked, cores,
                          max(1L, cores %/% length(on_host))), call = NULL)))
    }
  }
  invisible()
}

broken_cluster <- function(i, e) {
  stop_arg("`cl` cannot be used: its worker ", i, " does not answer (",
           conditionMessage(e), "). A stopped or broken cluster must be made anew with ",
           "parallel::makeCluster().")
}

# Each node's process and host, and whether it finds morvane. This is also
# the first contact, where a stopped or broken cluster shows, and where the
# answers that an earlier run left on its way are read and dropped. A node
# that does not answer within `bound` seconds makes the cluster unusable.
# `send` and `receive` are those of the run; `owed()` gives what the nodes
# still owe it.
cluster_hello <- function(cl, send, receive, owed, tag, bound = Inf) {
  hello <- function() {
    list(pid = Sys.getpid(), host = Sys.info()[["nodename"]],
         ok = requireNamespace("morvane", quietly = TRUE),
         cores = tryCatch(parallel::detectCores(), error = function(e) NA_integer_))
  }
  environment(hello) <- baseenv() # so that the node can read it without morvane
  for (i in seq_along(cl)) send(i, hello, list(), paste(tag, "hello"))
  deadline <- proc.time()[[3L]] + bound
  repeat {
    waiting <- as.integer(names(owed()))
    if (!length(waiting)) break
    left <- deadline - proc.time()[[3L]]
    if (left <= 0) {
      mark_cluster_unusable(cl)
      broken_cluster(waiting[1L], simpleError(sprintf("no answer within %.0f seconds", bound)))
    }
    receive(min(left, 0.5))
  }
  invisible()
}

check_hello <- function(info) {
  if (!all(vapply(info, function(x) isTRUE(x$ok), logical(1)))) {
    stop_arg("morvane is not installed where the workers of `cl` look for packages; ",
             "install it there or set the workers' library paths.")
  }
  invisible(info)
}

# A tag that tells this run's answers from those of any earlier run; made
# without the random-number generator, whose stream belongs to the chains.
new_cluster_tag <- function() {
  cluster_runs$count <- cluster_runs$count + 1L
  paste0("morvane:", Sys.getpid(), ":", cluster_runs$count)
}

cluster_runs <- new.env(parent = emptyenv())
cluster_runs$count <- 0L

# Clusters whose nodes are not driven over sockets (an MPI cluster, say) run
# the chains with clusterApply(), which waits for all of them: the poll
# that follows the hand-out runs them all.
blocking_cluster_executor <- function(cl, def, exec, st, plan) {
  queued <- integer()
  where <- "on `cl`"
  list(
    workers = length(cl), timing = plan, settle_seconds = 0,
    open = function() invisible(),
    free = function() Inf,
    start = function(k) queued <<- c(queued, k),
    running = function() queued,
    where = function(k) where,
    poll = function(timeout) {
      ks <- queued
      if (!length(ks)) return(invisible())
      out <- parallel::clusterApply(cl, lapply(ks, function(k) st$runs[[k]]), worker_chain,
                                    def = def, plan = plan, threads = exec$threads,
                                    stop_file = tempfile(), progress_file = NULL)
      queued <<- integer()
      for (j in seq_along(ks)) {
        v <- out[[j]]
        st$arrived[[length(st$arrived) + 1L]] <- if (!is.null(v$error)) {
          list(k = ks[j], where = where, error = worker_error(v$error))
        } else {
          list(k = ks[j], where = where, chain = v$chain)
        }
      }
    },
    signal_stop = function() invisible(),
    pending = function() FALSE,
    settle = function(warn) invisible(),
    hung = function(msg) msg,
    close = function() invisible()
  )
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
