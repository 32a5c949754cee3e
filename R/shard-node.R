# What the nodes of a sharded model run: they keep their rows, check them,
# and answer each request of the master with exact partial sums over those
# rows (src/shard.cpp). Every function here is called on a node by the
# master over the cluster transport (R/cluster-transport.R), in the
# requests of parallel's work loop; a node's state lives in
# `shard_store`, under the id of the shards and, for the evaluators, the
# run and chain.

shard_store <- new.env(parent = emptyenv())

# Stores this node's rows under `id`, from `data` or from `load(node, nodes,
# ...)` run here, and describes them for the master: sizes, names, memory
# and the first problem found, if any (the master names the node).
shard_node_put <- function(id, node, nodes, data, load, args) {
  shard_node_no_delay()
  if (!is.null(load)) {
    data <- tryCatch(do.call(load, c(list(node = node, nodes = nodes), args)),
                     error = function(e) e)
    if (inherits(data, "error")) {
      return(list(problem = paste0("`load` failed there: ", conditionMessage(data))))
    }
  }
  checked <- shard_rows_checked(data)
  out <- list(pid = Sys.getpid(), host = Sys.info()[["nodename"]], problem = checked$problem)
  if (!is.null(checked$problem)) return(out)
  d <- checked$data
  shard_store[[id]] <- list(data = d, evaluators = new.env(parent = emptyenv()))
  c(out, list(n = nrow(d$X), p = ncol(d$X), colnames = colnames(d$X),
              bytes = as.numeric(utils::object.size(d))))
}

# Answers leave at once: a PSOCK node's connection to the master (the port
# it was started with) gets Nagle's algorithm switched off, which otherwise
# holds every answer longer than a few kilobytes back by the master's
# delayed acknowledgement, 40 ms on Linux (see src/sockets.cpp).
shard_node_no_delay <- function() {
  port <- parallel_node_port()
  if (is.na(port)) 0L else tcp_no_delay_cpp(port)
}

# The rows as the compiled code takes them (X a double matrix, weights and
# offset filled in), or the first thing wrong with them, naming the first
# bad row.
shard_rows_checked <- function(d) {
  bad <- function(...) list(problem = paste0(...))
  if (!is.list(d) || is.null(d$X) || is.null(d$y)) {
    what <- if (!is.list(d)) describe(d) else {
      paste0("a list without ", paste0("`", c("X", "y")[c(is.null(d$X), is.null(d$y))], "`",
                                       collapse = " and "))
    }
    return(bad("the shard must be a list with elements `X` and `y` (and optionally ",
               "`weights` and `offset`), not ", what, "."))
  }
  X <- d$X
  if (is.data.frame(X)) X <- tryCatch(data_frame_matrix(X, "X"), error = function(e) e)
  if (inherits(X, "error")) return(bad(conditionMessage(X)))
  if (!is.matrix(X) || !(is.numeric(X) || is.logical(X))) {
    return(bad("`X` must be a numeric matrix, not ", describe(X), "."))
  }
  if (!is.double(X)) storage.mode(X) <- "double"
  n <- nrow(X)
  first_bad <- function(v) {
    i <- which(!is.finite(v))
    if (length(i)) i[1L] else NA_integer_
  }
  row <- NA_integer_
  for (j in seq_len(ncol(X))) {
    i <- first_bad(X[, j])
    if (!is.na(i) && (is.na(row) || i < row)) row <- i
  }
  if (!is.na(row)) {
    return(bad("`X` has a value that is NA or not finite in row ", row, " of the shard."))
  }
  vec <- function(v, name, default) {
    if (is.null(v)) return(list(v = rep(default, n)))
    if (!(is.numeric(v) || is.logical(v)) || !is.null(dim(v)) && length(dim(v)) > 1L &&
        ncol(v) != 1L) {
      return(list(problem = paste0("`", name, "` must be a numeric vector, not ",
                                   describe(v), ".")))
    }
    v <- as.double(v)
    if (length(v) != n) {
      return(list(problem = paste0("`", name, "` has ", length(v), " elements but `X` has ",
                                   n, " rows.")))
    }
    i <- first_bad(v)
    if (!is.na(i)) {
      return(list(problem = paste0("`", name, "` is NA or not finite in row ", i,
                                   " of the shard.")))
    }
    list(v = v)
  }
  out <- list(X = X)
  for (name in c("y", "weights", "offset")) {
    got <- vec(d[[name]], name, if (name == "weights") 1 else 0)
    if (!is.null(got$problem)) return(list(problem = got$problem))
    out[[name]] <- got$v
  }
  neg <- which(out$weights < 0)
  if (length(neg)) {
    return(bad("`weights` is negative in row ", neg[1L], " of the shard."))
  }
  list(data = out)
}

# The first row of the shard whose response the family cannot take, as a
# sentence, or NULL: what check_response() refuses in one process.
shard_node_check_family <- function(id, family) {
  d <- shard_node_data(id)
  y <- d$y
  rec <- builtin_family(family)
  bad <- if (is.null(rec$outside)) rep(FALSE, length(y)) else rec$outside(y)
  if (isTRUE(rec$counts)) {
    bad <- bad | abs(y - round(y)) > sqrt(.Machine$double.eps) * pmax(1, abs(y))
  }
  i <- which(bad)
  if (!length(i)) return(NULL)
  what <- rec$support(y[i[1L]])
  if (is.null(what) && isTRUE(rec$counts)) what <- "whole counts"
  sprintf("`y` must hold %s for family \"%s\"; row %d of the shard is %s.", what, family,
          i[1L], format(y[i[1L]]))
}

shard_node_data <- function(id) {
  got <- shard_store[[id]]
  if (is.null(got)) {
    stop("this node holds no shard of these data (it was restarted, or the shards were ",
         "dropped)", call. = FALSE)
  }
  got$data
}

# One evaluator per chain (key "0" serves the pilot and the checks of the
# starts) for run `run`, over this node's rows.
# The run's walk by kept predictors (`walk_batch` pairs at a time, 0 when
# the walk goes by passes) is made on its first request: its columns take
# memory, and the run may not walk at all. One serves every chain, since
# the chains run one after another and each segment starts with a rebuild.
shard_node_open <- function(id, run, keys, family, scale, theta, batch, threads,
                            walk_batch = 0L) {
  d <- shard_node_data(id)
  ev <- shard_store[[id]]$evaluators
  ev[[run]] <- lapply(stats::setNames(nm = keys), function(k) {
    shard_evaluator_cpp(d$X, d$y, d$weights, d$offset, family, scale, theta, batch, threads)
  })
  walk <- new.env(parent = emptyenv())
  walk$made <- function() {
    shard_walk_cpp(d$X, d$y, d$weights, d$offset, family, scale, theta, walk_batch, threads)
  }
  attr(ev[[run]], "walk") <- walk
  TRUE
}

# This node's answer to one message of the kept-predictor walk.
shard_node_walk <- function(id, run, msg) {
  ev <- shard_store[[id]]$evaluators[[run]]
  if (is.null(ev)) {
    stop("this node holds no evaluator for the run (it was restarted, or the shards were ",
         "dropped)", call. = FALSE)
  }
  walk <- attr(ev, "walk")
  if (is.null(walk$state)) walk$state <- walk$made()
  shard_walk_step_cpp(walk$state, msg)
}

# What the run's walk answered stays behind (shard_walk_counts_cpp), for
# the tests.
shard_node_close <- function(id, run) {
  got <- shard_store[[id]]
  if (!is.null(got) && exists(run, envir = got$evaluators, inherits = FALSE)) {
    walk <- attr(got$evaluators[[run]], "walk")
    got$evaluators$last_walk <- if (!is.null(walk$state)) shard_walk_counts_cpp(walk$state)
    rm(list = run, envir = got$evaluators)
  }
  TRUE
}

shard_node_drop <- function(id) {
  if (exists(id, envir = shard_store, inherits = FALSE)) rm(list = id, envir = shard_store)
  TRUE
}

# The exact partial sums of the log-likelihood of this node's rows at the
# columns of B: the one request of a chain's iterations.
shard_node_states <- function(id, run, key, B) {
  ev <- shard_store[[id]]$evaluators[[run]][[key]]
  if (is.null(ev)) {
    stop("this node holds no evaluator for the run (it was restarted, or the shards were ",
         "dropped)", call. = FALSE)
  }
  shard_states_cpp(ev, B)
}

shard_node_mode <- function(id, what, beta, kind, family, scale, theta) {
  mode_piece(shard_node_data(id), what, beta, kind, family, scale, theta)
}

# This node's exact partial totals for a sampled auxiliary parameter (see
# glm_totals()).
shard_node_glm_totals <- function(id, aux) {
  d <- shard_node_data(id)
  glm_totals_states_cpp(d$y, d$weights, aux)
}

# This node's part of the derivatives of the joint log posterior of a
# sampled scale, or of the moments at its start (see glm_piece()).
shard_node_glm_piece <- function(id, gm, what, par, kind) {
  glm_piece(shard_node_data(id), gm, what, par, kind)
}
