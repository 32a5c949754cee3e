# Chains on the nodes of a cluster from parallel::makeCluster(). The nodes are
# driven one by one (parallel has no exported call for that, so its own
# sendCall() is used) and their sockets polled, so that a failed or dead
# node is reported at once, naming the chain and the node, and so that an
# interrupt or an error leaves no result unread on any node: the next use of
# the cluster, by this package or by anyone, then reads its own answers. A
# node that does not answer in time leaves the cluster unusable, and later
# runs refuse it at once.

run_on_cluster <- function(cl, job, st, plan, ctl, prog) {
  ctl$cl <- NULL
  if (identical(job$kind, "callback")) job$loglik <- ship_closure(job$loglik)
  if (!all(vapply(cl, function(node) inherits(node$con, "connection"), logical(1)))) {
    return(run_on_cluster_blocking(cl, job, st, plan, ctl))
  }
  refuse_unusable_cluster(cl)
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  tag <- new_cluster_tag()
  bound <- hang_bound(ctl, plan)
  busy <- integer() # chain on each node that runs one, named by node
  heard <- numeric() # by node, when the busy ones last completed a segment
  # By node, the tags of the answers that it still owes this run: a node is
  # free again, for this run or for anyone, only once all of them are read.
  owed <- list()
  inbox <- list() # answers read and not yet taken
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
    with_interrupts_held({
      sent <- tryCatch({
        send_call(cl[[i]], fun, args, tag = t)
        TRUE
      }, error = function(e) e)
      if (isTRUE(sent)) owe(i, t)
    })
    if (!isTRUE(sent)) fail(sent)
    invisible()
  }
  # Reads the messages that the nodes owing answers have ready, waiting up
  # to `timeout` seconds for one; only that wait takes an interrupt. Each
  # message is read whole and filed before an interrupt is taken: completed
  # segments are applied to the chains at once, answers go to the inbox. A
  # node whose connection fails is taken as dead.
  receive <- function(timeout) {
    nodes <- as.integer(names(owed))
    if (!length(nodes)) return(invisible())
    ready <- socketSelect(lapply(cl[nodes], `[[`, "con"), timeout = timeout)
    for (i in nodes[ready]) with_interrupts_held(file_message(i))
  }
  file_message <- function(i) {
    key <- as.character(i)
    k <- if (key %in% names(busy)) busy[[key]] else NA_integer_
    msg <- tryCatch(unserialize(cl[[i]]$con), error = function(e) e)
    if (inherits(msg, "error")) {
      forget(i)
      inbox[[length(inbox) + 1L]] <<- list(k = k, node = i, dead = TRUE,
                                            message = conditionMessage(msg))
      return()
    }
    t <- msg$tag
    if (!is.na(k) && identical(t, paste(tag, k, "progress"))) {
      st$runs[[k]] <- apply_delta(st$runs[[k]], msg$value)
      heard[[key]] <<- proc.time()[[3L]]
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
  take <- function() {
    while (length(inbox)) {
      a <- inbox[[1L]]
      inbox[[1L]] <<- NULL
      where <- node_name(a$node)
      if (a$dead) {
        fail_chain(simpleError(paste0(
          "the worker stopped responding (", a$message, "); `cl` can no longer be used: ",
          "stop it and make a new cluster.")), a$k, ctl$chains, where)
      }
      v <- a$value
      if (inherits(v, "try-error")) fail_chain(simpleError(as.character(v)), a$k, ctl$chains, where)
      if (!is.null(v$error)) fail_chain(worker_error(v$error), a$k, ctl$chains, where)
      ch <- tryCatch(returned_chain(st$runs[[a$k]], v$chain),
                     error = function(e) fail_chain(e, a$k, ctl$chains, where))
      st$runs[[a$k]] <- ch
      check_chain_finished(ch, a$k, ctl$chains, where)
    }
  }
  # Tells the busy nodes over their connections to stop after their current
  # segment and reads what they owe, for up to `wait` seconds or until a
  # further interrupt. A node must not be left with an answer or a stop
  # unread: the answer would block it, and the stop would be taken as the
  # next call of whoever uses `cl`. So a node that still owes anything then
  # makes `cl` unusable, which the warning says.
  drain <- function(keep, wait, warn = TRUE) {
    for (key in names(busy)) {
      k <- busy[[key]]
      if (!(paste(tag, k, "stop") %in% owed[[key]])) {
        send(as.integer(key), stop_reply, list(), paste(tag, k, "stop"),
             fail = function(e) forget(as.integer(key)))
      }
    }
    # Answers read before the drain and not yet taken count too.
    keep_inbox <- function() {
      for (a in inbox) {
        if (keep && !a$dead && is.list(a$value) && !is.null(a$value$chain)) {
          st$runs[[a$k]] <- tryCatch(returned_chain(st$runs[[a$k]], a$value$chain),
                                     error = function(e) st$runs[[a$k]])
        }
      }
      inbox <<- list()
    }
    keep_inbox()
    deadline <- proc.time()[[3L]] + wait
    while (length(owed) && proc.time()[[3L]] < deadline) {
      tryCatch(receive(0.1), interrupt = function(cnd) deadline <<- -Inf)
      keep_inbox()
    }
    if (length(owed)) {
      mark_cluster_unusable(cl)
      if (warn) {
        warning("`cl` still has unfinished chains and cannot be used again: stop it and ",
                "make a new cluster.", call. = FALSE)
      }
    }
    owed <<- list()
    busy <<- integer()
  }
  # On an interrupt the nodes stop after their current segment: the wait is
  # a second and the expected time of a segment.
  st$on_interrupt <- function() {
    st$on_interrupt <- NULL
    drain(keep = TRUE, wait = interrupt_wait_seconds() + plan_seconds(plan, st))
  }
  on.exit({
    st$on_interrupt <- NULL
    if (length(owed) && !cluster_unusable(cl)) drain(keep = FALSE, wait = bound)
  }, add = TRUE)
  # The first contact also loads morvane on fresh nodes, which can take a
  # while on a busy machine: it gets a minute at least.
  cluster_hello(cl, send, receive, function() owed, tag, max(bound, 60))
  for (a in inbox) if (a$dead) broken_cluster(a$node, simpleError(a$message))
  check_hello(info)
  warn_oversubscribed(info, ctl$threads)
  start_chain <- function(i, k) {
    with_interrupts_held({
      send(i, worker_chain, list(job, st$runs[[k]], plan, ctl, NULL, NULL, paste(tag, k)),
           paste(tag, k))
      busy[[as.character(i)]] <<- k
      heard[[as.character(i)]] <<- proc.time()[[3L]]
    })
  }
  queue <- which(!vapply(st$runs, chain_finished, logical(1)))
  while (length(queue) || length(busy)) {
    free <- setdiff(seq_along(cl), as.integer(names(owed)))
    while (length(queue) && length(free)) {
      start_chain(free[1L], queue[1L])
      free <- free[-1L]
      queue <- queue[-1L]
    }
    receive(0.2)
    take()
    now <- proc.time()[[3L]]
    for (i in as.integer(names(busy))) {
      if (now - heard[[as.character(i)]] > bound) {
        msg <- hung_message(busy[[as.character(i)]], node_name(i), bound)
        st$on_interrupt <- NULL
        drain(keep = TRUE, wait = 2 + 3 * plan_seconds(plan, st), warn = FALSE)
        mark_cluster_unusable(cl)
        end_hung_run(st, paste0(msg, "; `cl` cannot be used again, stop it and make a ",
                                "new cluster"))
      }
    }
    if (!isFALSE(prog$mode)) report_progress(st, prog, plan, length(cl))
  }
}

# What a node runs when it gets a stop after its chain has ended: parallel's
# work loop evaluates it as a call, and its answer is read like any other.
stop_reply <- function() TRUE
environment(stop_reply) <- baseenv()

# Evaluates `expr` with interrupts held back (see src/interrupts.cpp): for a
# read or write of a whole message on a node's connection, and for filing
# what was read, so that an interrupt never finds a connection in the middle
# of a message or a message read but not yet recorded.
with_interrupts_held <- function(expr) {
  hold_interrupts_cpp(TRUE)
  on.exit(hold_interrupts_cpp(FALSE))
  suspendInterrupts(expr)
}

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
# the chains with clusterApply(), which waits for all of them.
run_on_cluster_blocking <- function(cl, job, st, plan, ctl) {
  ks <- which(!vapply(st$runs, chain_finished, logical(1)))
  out <- parallel::clusterApply(cl, lapply(ks, function(k) st$runs[[k]]), worker_chain,
                                job = job, plan = plan, ctl = ctl,
                                stop_file = tempfile(), progress_file = NULL)
  for (j in seq_along(ks)) {
    v <- out[[j]]
    if (!is.null(v$error)) fail_chain(worker_error(v$error), ks[j], ctl$chains, "on `cl`")
    st$runs[[ks[j]]] <- v$chain
    check_chain_finished(v$chain, ks[j], ctl$chains, "on `cl`")
  }
}

# A copy of `fn` that carries the objects of the global environment it refers
# to by name, so that it runs on a worker process that does not have them.
# Functions found that way get the same treatment.
ship_closure <- function(fn, seen = character()) {
  env <- environment(fn)
  if (is.primitive(fn) || is.null(env)) return(fn)
  used <- unique(c(all.names(body(fn)), unlist(lapply(formals(fn), all.names))))
  found <- list()
  for (nm in used) {
    e <- env
    while (!identical(e, emptyenv()) && !exists(nm, envir = e, inherits = FALSE)) {
      e <- parent.env(e)
    }
    if (identical(e, globalenv())) found[[nm]] <- get(nm, envir = e)
  }
  if (!length(found)) return(fn)
  global_fns <- names(found)[vapply(found, function(f) {
    is.function(f) && identical(environment(f), globalenv())
  }, logical(1))]
  for (nm in setdiff(global_fns, seen)) {
    found[[nm]] <- ship_closure(found[[nm]], c(seen, global_fns))
  }
  environment(fn) <- list2env(found, parent = env)
  fn
}
