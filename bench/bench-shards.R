# Rows sharded over a local PSOCK cluster of 2 nodes against one process on
# one thread, at n = 10^6 (p = 20, poisson): time per iteration with the
# walk off and on (the draws must be identical; with the walk on both keep
# the linear predictors, the nodes each over their rows), the bytes sent per
# iteration, the in-process cost of the exact sums of the mode search
# against the BLAS cross-products they replaced, and a model of the time
# per iteration for 10^8 rows on 16 nodes from the per-node pass times and
# the round-trip latency measured here.
#
#   Rscript bench/bench-shards.R [--n=N] [--draws=D] [--reps=R] [--nodes=2,4,8]
#
# Uses whatever morvane is first on .libPaths() (set R_LIBS to pick a copy;
# the nodes inherit it). Times are wall-clock seconds; each rep runs the
# variants back to back from the same seed, and ratios are medians of the
# per-rep ratios.
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[1L])) else default
}
n <- arg_value("n", 1e6)
draws <- arg_value("draws", 600)
reps <- arg_value("reps", 3)
p <- 20
suppressPackageStartupMessages(library(morvane))
cat(sprintf("morvane from %s; n = %g, p = %d, %d draws, %d reps; load average %s\n",
            find.package("morvane"), n, p, draws, reps,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))

set.seed(1)
X <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1) / sqrt(p))
beta <- c(0.5, rnorm(p - 1, sd = 0.3))
y <- rpois(n, exp(drop(X %*% beta)))
S <- diag(c(0, rep(0.1, p - 1)))

# --- the mode search in one process: exact sums against the BLAS ones
w <- rep(1, n)
off <- rep(0, n)
t_blas <- system.time(H1 <- morvane:::penalised_information(X, w, S, 1))[["elapsed"]]
t_exact <- system.time(G <- morvane:::exact_cross_states_cpp(X, NULL, w))[["elapsed"]]
t_val_old <- system.time(
  morvane:::penalised_log_posterior(X, S, beta, y, w, off, "poisson", 1, 1, TRUE))[["elapsed"]]
t_val_new <- system.time(morvane:::local_mode_ops(X, y, S, w, off, "poisson", 1, NULL)$log_post(
  beta, TRUE))[["elapsed"]]
t_mode <- system.time(found <- morvane:::family_mode(X, y, S, w, off, "poisson", 1, NULL))[[
  "elapsed"]]
cat("\nMode search in one process (seconds):\n")
print(data.frame(piece = c("X'WX, BLAS crossprod in blocks", "X'WX, exact sums",
                           "log posterior and gradient, running sums + BLAS",
                           "log posterior and gradient, exact sums",
                           "whole search (exact), start to V"),
                 seconds = round(c(t_blas, t_exact, t_val_old, t_val_new, t_mode), 3)),
           row.names = FALSE)

mode <- found$mode
V <- found$V

# --- sampling: one process one thread against k nodes of one thread each
# (--nodes=2,4,8; 2 by default), every node count its own cluster.
node_counts <- if (any(grepl("^--nodes=", args))) {
  as.integer(strsplit(sub("^--nodes=", "", grep("^--nodes=", args, value = TRUE)[1L]), ",")[[1]])
} else {
  2L
}
run <- function(data, walk) {
  set.seed(7)
  t <- system.time(fit <- suppressWarnings(mh_sample(
    data, if (!inherits(data, "morvane_shards")) y, "poisson", mode = mode, V = V, S = S,
    n_draws = draws, burnin = 0, chains = 1, df = 10, rw_scale = if (walk) 0.3 else 0,
    threads = 1, progress = FALSE)))[["elapsed"]]
  list(seconds = t / draws, draws = fit$draws)
}
speed <- list()
for (k in node_counts) {
  cl_k <- parallel::makePSOCKcluster(k)
  sh_k <- shard_data(cl_k, X = X, y = y)
  rows <- list()
  for (walk in c(FALSE, TRUE)) {
    for (r in seq_len(reps)) {
      one <- run(X, walk)
      many <- run(sh_k, walk)
      if (!identical(one$draws, many$draws)) stop("the sharded draws differ on ", k, " nodes")
      rows[[length(rows) + 1L]] <- data.frame(walk = walk, rep = r, one = one$seconds,
                                              many = many$seconds)
    }
  }
  tab <- do.call(rbind, rows)
  speed[[length(speed) + 1L]] <- do.call(rbind, lapply(split(tab, tab$walk), function(d) {
    data.frame(nodes = k, walk = d$walk[1L], one_ms = round(1e3 * stats::median(d$one), 3),
               nodes_ms = round(1e3 * stats::median(d$many), 3),
               speedup = round(stats::median(d$one / d$many), 2),
               load = readLines("/proc/loadavg", warn = FALSE))
  }))
  if (k == 2L) {
    cl <- cl_k
    sh <- sh_k
  } else {
    parallel::stopCluster(cl_k)
  }
}
if (!2L %in% node_counts) {
  cl <- parallel::makePSOCKcluster(2)
  sh <- shard_data(cl, X = X, y = y)
}
on.exit(parallel::stopCluster(cl))
cat("\nTime per iteration (ms), one process one thread vs k nodes of one thread each",
    "(the same draws), speed-up the median of the per-rep ratios:\n")
print(do.call(rbind, speed), row.names = FALSE)

# --- bytes per iteration: the messages of one round trip, as sent. With
# the walk off a batch sends its p x K proposals; with it on the batch
# sends the p x 2K proposals and steps (5 + 2pK numbers), and each walk
# step five numbers, each answered with 69 numbers per value.
batch <- morvane:::sampler_batch()
msg_out <- function(fun, args) {
  length(serialize(list(type = "EXEC", data = list(
    fun = morvane:::node_call(fun), args = args, return = TRUE, tag = "shards:1:1:1")),
    NULL))
}
msg_back <- function(K) {
  length(serialize(list(type = "VALUE", value = matrix(0, 69, K), success = TRUE,
                        time = proc.time(), tag = "shards:1:1:1"), NULL))
}
run_id <- "shards:1:1:run1"
per_t <- 2 * (msg_out("shard_node_states", list(sh$id, run_id, "1", matrix(0, p, batch))) +
                msg_back(batch)) / batch
per_pair <- 2 * (msg_out("shard_node_walk", list(sh$id, run_id, numeric(5 + 2 * p * batch))) +
                   msg_back(batch)) / batch
per_walk <- 2 * (msg_out("shard_node_walk", list(sh$id, run_id, numeric(5))) + msg_back(1))
cat(sprintf(paste0("\nBytes per iteration on 2 nodes: %.0f with the walk off (one round trip ",
                   "per %d proposals); %.0f with the walk on (%.0f for the batch's share, %.0f ",
                   "for the walk step's round trip)\n"), per_t, batch, per_pair + per_walk,
            per_pair, per_walk))

# --- a model of 10^8 rows on 16 nodes
# Per-node pass time for a batch, measured here on one node's share, and
# the round-trip latency of a trivial request to the 2 nodes.
ev <- morvane:::shard_evaluator_cpp(X, y, w, off, "poisson", 1, 1, batch, 1L)
B <- matrix(mode, p, batch) + matrix(rnorm(p * batch, sd = 0.01), p)
pass <- vapply(1:15, function(i) system.time(morvane:::shard_states_cpp(ev, B))[["elapsed"]],
               numeric(1))
# With the walk on, a node keeps the predictors of its rows: a batch forms
# the products of the t proposals and the walk steps (2 x 32 columns), and
# a walk step costs O(rows), timed here through the node's own protocol.
walk <- morvane:::shard_walk_cpp(X, y, w, off, "poisson", 1, 1, batch, 1L)
steps <- matrix(rnorm(p * batch, sd = 0.001), p)
invisible(morvane:::shard_walk_step_cpp(walk, c(0, 0, 0, 0, 0, mode)))
# A first batch touches the kept columns' pages for the first time.
invisible(morvane:::shard_walk_step_cpp(walk, c(1, batch, 0, 0, 0, B, steps)))
pair_pass <- vapply(1:15, function(i) {
  t <- system.time(morvane:::shard_walk_step_cpp(walk, c(1, batch, 0, 0, 0, B, steps)))[[
    "elapsed"]]
  # The batch's walks, so that the next batch follows the protocol.
  for (k in seq_len(batch) - 1L) morvane:::shard_walk_step_cpp(walk, c(2, k, 0, 0, 0))
  t
}, numeric(1))
walk_pass <- vapply(1:15, function(i) {
  invisible(morvane:::shard_walk_step_cpp(walk, c(1, batch, 0, 0, 0, B, steps)))
  mean(vapply(seq_len(batch) - 1L, function(k) {
    system.time(morvane:::shard_walk_step_cpp(walk, c(2, k, 0, 0, 0)))[["elapsed"]]
  }, numeric(1)))
}, numeric(1))
rm(walk)
invisible(gc())
f <- function() NULL
environment(f) <- baseenv()
lat <- vapply(1:200, function(i) {
  system.time(morvane:::shard_round(sh, f, list(list(), list()), 10))[["elapsed"]]
}, numeric(1))
per_node_send <- stats::median(lat) / 2 # sends and reads are one node after another
rows_node <- 1e8 / 16
scale_rows <- rows_node / n
set.seed(3)
sim <- replicate(2000, {
  t_batch <- max(sample(pass, 16, replace = TRUE)) * scale_rows + 16 * per_node_send
  t_pairs <- max(sample(pair_pass, 16, replace = TRUE)) * scale_rows + 16 * per_node_send
  t_walk <- max(sample(walk_pass, 16, replace = TRUE)) * scale_rows + 16 * per_node_send
  c(off = t_batch / batch, on = t_pairs / batch + t_walk)
})
cat(sprintf(paste0("\nMeasured over 10^6 rows on one thread (medians): a batch of %d ",
                   "proposals takes %.1f ms, with its walk steps kept %.1f ms, and a kept walk ",
                   "step %.2f ms; a round trip to 2 nodes %.2f ms.\n",
                   "Model, 10^8 rows on 16 nodes (%.3g rows each, the slowest of 16 draws of ",
                   "the measured times, plus 16 sends and reads): %.2f ms per iteration ",
                   "with the walk off, %.2f ms with it on (one process would need about %.0f ",
                   "and %.0f ms).\n"),
            batch, 1e3 * stats::median(pass), 1e3 * stats::median(pair_pass),
            1e3 * stats::median(walk_pass), 1e3 * stats::median(lat), rows_node,
            1e3 * stats::median(sim["off", ]), 1e3 * stats::median(sim["on", ]),
            1e3 * stats::median(pass) * 100 / batch,
            1e3 * (stats::median(pair_pass) / batch + stats::median(walk_pass)) * 100))
shard_drop(sh)
