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

# The value of `expr` and the messages of the warnings it gave.
collect_warnings <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# Checks that each chain of a run that ended early holds the first draws of
# the uninterrupted chain, as the callback routine gives them from the
# chain's own stream: what was kept is what was sampled, nothing else.
expect_callback_prefix <- function(res, ll, model, burnin = 0L, rw_scale = 0, df = 10) {
  kept <- res$settings$n_draws
  for (k in seq_len(res$settings$chains)) {
    assign(".Random.seed", res$settings$seeds[[k]], envir = globalenv())
    ref <- morvane:::sampling_mh_family_cpp(model$S, unname(model$mode), chol(model$V),
                                            unname(model$mode), 1, as.integer(kept),
                                            as.integer(burnin), 1L, df, rw_scale, ll)
    expect_identical(unname(as.matrix(res, chains = k)), ref$bs, label = paste("chain", k))
  }
  RNGkind("Mersenne-Twister")
}

# A stand-in for a node of a PSOCK cluster, for the faults a real node
# shows only by chance: a forked process that connects to this one as a
# node does, answers its first request (the run's first contact) as a
# node's work loop would, and then writes the first half of a message and
# stops there, as a node stopped halfway through a write leaves it. After
# `rest_after` seconds it writes the rest. Returns the node and the
# process.
half_message_node <- function(rank, rest_after = 10) {
  port <- 11000L + sample.int(900L, 1L)
  child <- parallel::mcparallel({
    for (i in 1:50) {
      con <- tryCatch(socketConnection("localhost", port, blocking = TRUE, open = "a+b"),
                      error = function(e) NULL, warning = function(w) NULL)
      if (!is.null(con)) break
      Sys.sleep(0.1)
    }
    first <- unserialize(con)
    value <- do.call(first$data$fun, first$data$args)
    serialize(list(type = "VALUE", value = value, success = TRUE, time = NULL,
                   tag = first$data$tag), con)
    request <- unserialize(con)
    msg <- serialize(list(type = "VALUE", value = runif(1e5), success = TRUE, time = NULL,
                          tag = paste(request$data$tag, "progress")), NULL)
    half <- length(msg) %/% 2
    writeBin(msg[seq_len(half)], con)
    Sys.sleep(rest_after)
    try(writeBin(msg[-seq_len(half)], con), silent = TRUE)
    Sys.sleep(60)
  }, silent = TRUE)
  con <- socketConnection(port = port, server = TRUE, blocking = TRUE, open = "a+b",
                          timeout = 20)
  list(node = structure(list(con = con, host = "localhost", rank = rank), class = "SOCKnode"),
       child = child)
}

end_half_message_node <- function(fake) {
  tools::pskill(fake$child$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(fake$child, wait = TRUE))
  try(close(fake$node$con), silent = TRUE)
  invisible()
}
