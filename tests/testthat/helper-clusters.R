# Stops a cluster whose nodes may have died or hung: stopCluster() fails at
# the first node it cannot reach and leaves the connections after it open,
# which R then closes when it collects them, with a warning in whatever test
# runs at that moment. Every node's connection is closed here instead.
stop_cluster_fully <- function(cl) {
  try(parallel::stopCluster(cl), silent = TRUE)
  for (node in cl) {
    con <- node$con
    if (inherits(con, "connection")) try(close(con), silent = TRUE)
  }
  invisible(NULL)
}
