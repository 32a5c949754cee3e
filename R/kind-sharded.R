# Rows sharded over the nodes of a cluster (shard_data()) with a built-in
# family: the chains run in this process, one after another, and every pass
# over the rows is made by the nodes, each from its evaluators of the run.
# The model is list(kind = "sharded", shards, S, family, scale, theta,
# bound), with the run's name and the walk's batch once it is opened.

sharded_model <- function(sh, S, family, scale, theta, bound) {
  list(kind = "sharded", shards = sh, S = S, family = family, scale = scale, theta = theta,
       bound = bound)
}

kind_sharded <- list(
  segment = function(def, ch, burnin, n_draws, threads) {
    shard_segment(def, ch, n_draws, burnin)
  },
  log_posterior = function(model, B, threads) shard_log_posterior(model, B, "0"),
  open = function(model, ctl, exec) open_sharded(model, ctl, exec),
  mode = function(model, threads) {
    mode_search(sharded_model_mode_ops(model), model$shards$nodes[[1L]]$p, model$S,
                model$family)
  },
  curvature = function(model, mode, threads) {
    covariance_from_ops(sharded_model_mode_ops(model), mode, "at `mode`", any(model$S != 0))
  },
  pilot = "builtin",
  settings = function(model) model[c("family", "scale", "theta")],
  bad_start = "; choose starting coefficients at which the model gives finite fitted values.",
  first_segment = 100
)

sharded_model_mode_ops <- function(model) {
  sharded_mode_ops(model$shards, model$S, model$family, model$scale, model$theta, model$bound)
}

# The run of a sharded model opened on its nodes, at the model's family,
# scale and theta (see open_shard_run()).
open_sharded <- function(model, ctl, exec) {
  sh <- model$shards
  n <- sum(vapply(sh$nodes, `[[`, numeric(1), "n"))
  opened <- open_shard_run(sh, model$family, model$scale, model$theta, ctl, exec,
                           model$bound, n, sh$nodes[[1L]]$p)
  model$run <- opened$run
  model$walk_batch <- opened$walk_batch
  list(model = model, close = opened$close)
}

# The evaluators of a run on every node (one per chain and key "0" for the
# pilot and the starts), at `scale` and `theta`; close() drops them.
open_shard_run <- function(sh, family, scale, theta, ctl, exec, bound, n, p) {
  run <- paste0(sh$id, ":run", cluster_runs$count + 1L)
  cluster_runs$count <- cluster_runs$count + 1L
  keys <- as.character(0:ctl$chains)
  # The walk keeps predictors on the nodes when one process holding all the
  # rows would keep them, in batches of the pairs it would take.
  walk_batch <- kept_walk_batch_cpp(n, p, sampler_batch())
  shard_round(sh, "shard_node_open", rep(list(list(sh$id, run, keys, family, scale,
                                                 theta_arg(theta), sampler_batch(),
                                                 exec$threads, walk_batch)), length(sh$cl)),
              bound)
  list(run = run, walk_batch = walk_batch, close = function() {
    if (!cluster_unusable(sh$cl)) {
      tryCatch(shard_round(sh, "shard_node_close", rep(list(list(sh$id, run)), length(sh$cl)),
                           bound), error = function(e) NULL)
    }
  })
}

# Seconds a node may take to answer one request of a run before it is taken
# as hung, as `hang_seconds` when given; NULL: the rule of
# shard_deadline_seconds().
shard_wait_seconds <- function() getOption("morvane.shard_seconds")

# The search's pieces from the nodes, one round trip each.
sharded_mode_ops <- function(sh, S, family, scale, theta, bound) {
  mode_ops(function(what, beta, kind) {
    shard_round(sh, "shard_node_mode",
                rep(list(list(sh$id, what, beta, kind, family, scale, theta)), length(sh$cl)),
                bound, kind = paste(c("mode", what, as.character(kind)), collapse = " "))
  }, sh$nodes[[1L]]$p, S, scale)
}

# The exact partial sums of every node at the columns of B, from the
# evaluator `key` of the run of `model` (the sharded chain model).
shard_parts <- function(model, key, B) {
  sh <- model$shards
  shard_round(sh, "shard_node_states", rep(list(list(sh$id, model$run, key, B)), length(sh$cl)),
              model$bound, units = NCOL(B))
}

shard_walk_kinds <- c("walk rebuild", "walk batch", "walk step", "walk rebuild")

# The nodes' answers to a message of the kept-predictor walk (see
# ShardedKeptPosterior in src/shard.h): every node gets the same one.
shard_walk_parts <- function(model, msg) {
  sh <- model$shards
  # A batch's time grows with its pairs; a rebuild (with or without the
  # walk that follows it) is a product of its own.
  request <- msg[1L]
  shard_round(sh, "shard_node_walk", rep(list(list(sh$id, model$run, msg)), length(sh$cl)),
              model$bound, kind = shard_walk_kinds[request + 1],
              units = if (request == 1) msg[2L] else 1)
}

# The log posterior at the columns of B, as BlockedLogPosterior gives it.
shard_log_posterior <- function(model, B, key) {
  sharded_log_posterior_cpp(model$S, B, model$scale, shard_parts(model, key, B))
}

# One segment of chain `ch` (see call_sampler()). A node lost during the
# segment ends the run as an interrupt does, with the draws of the segments
# completed so far, after a warning that names the node; when there are no
# draws yet, the run stops with the node's error.
shard_segment <- function(def, ch, n_draws, burnin) {
  key <- as.character(ch$k)
  m <- def$model
  shard_segment_lost(
    sampling_mh_sharded_cpp(m$S, def$mode, def$R, ch$state, m$scale, n_draws, burnin, 1L,
                            def$df, def$rw_scale, sampler_batch(),
                            function(B) shard_parts(m, key, B), m$walk_batch,
                            function(msg) shard_walk_parts(m, msg)))
}

# A segment's call, with a lost node taken as described at shard_segment().
shard_segment_lost <- function(expr) {
  tryCatch(
    expr,
    morvane_shard_lost = function(e) {
      warning(structure(class = c("morvane_shard_warning", "warning", "condition"),
                        list(message = paste0(conditionMessage(e), " The run ends with the ",
                                              "draws of the segments completed before."),
                             call = NULL)))
      # sample_chains() takes an interrupt by returning the draws it holds.
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "", call = NULL)))
      stop(e)
    })
}
