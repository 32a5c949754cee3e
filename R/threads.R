# Threads of the built-in sampler's passes in this process: how many a pass
# may use, and why it gets fewer than were asked for.

# TRUE in a process forked by parallel (mcparallel(), mclapply(), the nodes
# of makeForkCluster()). Its OpenMP runtime is a copy of the parent's, and
# a thread pool copied by fork() never works: a parallel region there
# deadlocks. The compiled side notices forks that happen after the package
# is loaded by itself; this covers the child that loads the package only
# after the fork, of a parent that may have run OpenMP code of any library.
forked_process <- function() parallel_is_child()

# The threads a chain's passes get here for `threads`, with the reason for
# fewer: list(threads, reason), reason one of "none", "no OpenMP", "forked",
# "cores".
thread_limit <- function(threads) {
  sampling_thread_limit_cpp(as.integer(threads), forked_process())
}

thread_limit_message <- function(threads, limit) {
  switch(limit$reason,
    "no OpenMP" = paste0("`threads` is ", threads, " but this build of morvane has no ",
                         "OpenMP support; each chain runs on one thread."),
    forked = paste0("`threads` is ", threads, " but this R process is a fork of another ",
                    "(mcparallel(), mclapply() or a fork cluster), where OpenMP threads ",
                    "can deadlock; each chain runs on one thread, with the same draws."),
    cores = sprintf(paste0("`threads` is %d but this machine has %d cores available; each ",
                           "chain runs on %d threads, with the same draws."),
                    threads, limit$threads, limit$threads),
    NULL)
}

.onLoad <- function(libname, pkgname) {
  if (forked_process()) thread_limit(1L)
  invisible()
}
