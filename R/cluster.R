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
  dir <- tempfile("morvane-run-")
  dir.create(dir)
  stop_file <- file.path(dir, "stop")
  keep_dir <- FALSE
  on.exit(if (!keep_dir) unlink(dir, recursive = TRUE))
  bound <- hang_bound(ctl, plan)
  # The first contact also loads morvane on fresh nodes, which can take a
  # while on a busy machine: it gets a minute at least.
  info <- cluster_hello(cl, send_call, tag, max(bound, 60))
  warn_oversubscribed(info, ctl$threads)
  busy <- integer() # chain on each busy node, named by node
  heard <- numeric() # by node, when the busy ones last completed a segment
  node_name <- function(i) {
    sprintf("worker %d of `cl`, process %s on %s", i, info[[i]]$pid, info[[i]]$host)
  }
  # Reads the messages that the busy nodes have ready, waiting up to
  # `timeout` seconds for one: their completed segments, applied at once,
  # and their answers, returned. A node whose connection fails is taken as
  # dead.
  receive <- function(timeout) {
    nodes <- as.integer(names(busy))
    ready <- socketSelect(lapply(cl[nodes], `[[`, "con"), timeout = timeout)
    out <- list()
    for (i in nodes[ready]) {
      # A message cut short by an interrupt would leave the connection in
      # the middle of the next one: the node has started sending, so the
      # read finishes first and the interrupt is taken after it.
      msg <- suspendInterrupts(tryCatch(unserialize(cl[[i]]$con), error = function(e) e))
      k <- busy[[as.character(i)]]
      if (inherits(msg, "error")) {
        busy <<- busy[names(busy) != as.character(i)]
        out[[length(out) + 1L]] <- list(k = k, node = i, dead = TRUE,
                                        message = conditionMessage(msg))
        next
      }
      if (identical(msg$tag, paste(tag, k, "progress"))) {
        st$runs[[k]] <- apply_delta(st$runs[[k]], msg$value)
        heard[[as.character(i)]] <<- proc.time()[[3L]]
        next
      }
      if (!identical(msg$tag, paste(tag, k))) next # an answer left from an older run
      busy <<- busy[names(busy) != as.character(i)]
      out[[length(out) + 1L]] <- list(k = k, node = i, dead = FALSE, value = msg$value)
    }
    out
  }
  take <- function(answers) {
    for (a in answers) {
      where <- node_name(a$node)
      if (a$dead) {
        fail_chain(simpleError(paste0(
          "the worker stopped responding (", a$message, "); `cl` can no longer be used: ",
          "stop it and make a new cluster.")), a$k, ctl$chains, where)
      }
      v <- a$value
      if (inherits(v, "try-error")) fail_chain(simpleError(as.character(v)), a$k, ctl$chains, where)
      if (!is.null(v$error)) fail_chain(worker_error(v$error), a$k, ctl$chains, where)
      st$runs[[a$k]] <- v$chain
      check_chain_finished(v$chain, a$k, ctl$chains, where)
    }
  }
  # Asks the busy nodes to stop after their current segment (nodes on this
  # machine see the stop file) and reads their answers, for up to `wait`
  # seconds or until a further interrupt. A node must not be left with an
  # answer unread: it would block writing it while this process blocks
  # writing the next call to it. So a node still busy after that makes
  # `cl` unusable, which the warning says.
  drain <- function(keep, wait, warn = TRUE) {
    file.create(stop_file)
    deadline <- proc.time()[[3L]] + wait
    while (length(busy) && proc.time()[[3L]] < deadline) {
      answers <- tryCatch(receive(0.1), interrupt = function(cnd) {
        deadline <<- -Inf
        list()
      })
      if (keep) {
        for (a in answers) if (!a$dead && is.list(a$value) && !is.null(a$value$chain)) {
          st$runs[[a$k]] <- a$value$chain
        }
      }
    }
    if (length(busy)) {
      keep_dir <<- TRUE # the stop file must outlive this run for those nodes
      mark_cluster_unusable(cl)
      if (warn) {
        warning("`cl` still has unfinished chains and cannot be used again: stop it and ",
                "make a new cluster.", call. = FALSE)
      }
    }
    busy <<- integer()
  }
  # On an interrupt the nodes stop after their current segment, about a
  # second; nodes on other machines, which do not see the stop file, finish
  # their chains unless interrupted again.
  st$on_interrupt <- function() {
    st$on_interrupt <- NULL
    drain(keep = TRUE, wait = bound)
  }
  on.exit(if (length(busy)) drain(keep = FALSE, wait = bound), add = TRUE, after = FALSE)
  queue <- which(!vapply(st$runs, chain_finished, logical(1)))
  while (length(queue) || length(busy)) {
    free <- setdiff(seq_along(cl), as.integer(names(busy)))
    while (length(queue) && length(free)) {
      i <- free[1L]
      k <- queue[1L]
      tryCatch(send_call(cl[[i]], worker_chain,
                         list(job, st$runs[[k]], plan, ctl, stop_file, file.path(dir, k),
                              paste(tag, k)),
                         tag = paste(tag, k)),
               error = function(e) broken_cluster(i, e))
      busy[[as.character(i)]] <- k
      heard[[as.character(i)]] <- proc.time()[[3L]]
      free <- free[-1L]
      queue <- queue[-1L]
    }
    take(receive(0.2))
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
  st$on_interrupt <- NULL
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
cluster_hello <- function(cl, send_call, tag, bound = Inf) {
  hello <- function() {
    list(pid = Sys.getpid(), host = Sys.info()[["nodename"]],
         ok = requireNamespace("morvane", quietly = TRUE),
         cores = tryCatch(parallel::detectCores(), error = function(e) NA_integer_))
  }
  environment(hello) <- baseenv() # so that the node can read it without morvane
  for (i in seq_along(cl)) {
    tryCatch(send_call(cl[[i]], hello, list(), tag = paste(tag, "hello")),
             error = function(e) broken_cluster(i, e))
  }
  info <- vector("list", length(cl))
  deadline <- proc.time()[[3L]] + bound
  for (i in seq_along(cl)) {
    repeat {
      left <- deadline - proc.time()[[3L]]
      if (is.finite(left) && !isTRUE(socketSelect(list(cl[[i]]$con), timeout = max(0, left)))) {
        mark_cluster_unusable(cl)
        broken_cluster(i, simpleError(sprintf("no answer within %.0f seconds", bound)))
      }
      msg <- tryCatch(unserialize(cl[[i]]$con), error = function(e) broken_cluster(i, e))
      if (identical(msg$tag, paste(tag, "hello"))) break # older answers are dropped
    }
    info[[i]] <- msg$value
  }
  if (!all(vapply(info, function(x) isTRUE(x$ok), logical(1)))) {
    stop_arg("morvane is not installed where the workers of `cl` look for packages; ",
             "install it there or set the workers' library paths.")
  }
  info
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
