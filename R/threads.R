# Threads of the built-in sampler's passes in this process: how many a pass
# may use, and why it gets fewer than were asked for.

# TRUE in a process forked by parallel (mcparallel(), mclapply(), the nodes
# of makeForkCluster()). Its OpenMP runtime is a copy of the parent's, and
# a thread pool copied by fork() never works: a parallel region there
# deadlocks. The package's passes run on worker threads of its own, which a
# child starts afresh, but the interrupt hold reaches into OpenMP's pool
# and must not in such a child. The compiled side notices forks that happen
# after the package is loaded by itself; this covers the child that loads
# the package only after the fork, of a parent that may have run OpenMP
# code of any library.
forked_process <- function() parallel_is_child()

# The threads a chain's passes get here for `threads`, with the reason for
# fewer: list(threads, reason), reason one of "none", "no OpenMP", "cores".
thread_limit <- function(threads) {
  sampling_thread_limit_cpp(as.integer(threads), forked_process())
}

thread_limit_message <- function(threads, limit) {
  switch(limit$reason,
    "no OpenMP" = paste0("`threads` is ", threads, " but this build of morvane has no ",
                         "OpenMP support; each chain runs on one thread."),
    cores = sprintf(paste0("`threads` is %d but this machine has %d cores available; each ",
                           "chain runs on %d threads, with the same draws."),
                    threads, limit$threads, limit$threads),
    NULL)
}

.onLoad <- function(libname, pkgname) {
  if (forked_process()) thread_limit(1L)
  invisible()
}

# The cores this process may use: what a pass gets when it asks for as many
# threads as the package allows.
usable_cores <- function() {
  thread_limit(sampling_limit("max_threads"))$threads
}

# `threads = "auto"` made a number once the run's chains are known: the
# cores shared out over the chains that run at once, so that chains x
# threads per chain stays within the cores, with at least one thread each.
# One chain at a time here gets them all; `cores` forked workers, or the
# nodes of `cl`, get their share each (a node on another machine takes no
# more than its own cores). A given number is kept as it is.
resolve_threads <- function(exec, chains) {
  if (!identical(exec$threads, "auto")) return(exec)
  where <- parallel_target(list(chains = chains), exec)
  at_once <- switch(where,
    here = 1L,
    cluster = min(chains, length(exec$cl)),
    min(chains, exec$cores))
  exec$threads <- as.integer(max(1L, usable_cores() %/% at_once))
  exec
}
