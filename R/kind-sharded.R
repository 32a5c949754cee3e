# mh_sample() on a "morvane_shards" handle: the steps of mh_sample() in the
# same order (so the same random numbers go to the same uses), with every
# pass over the rows made by the nodes.

mh_sample_sharded <- function(sh, y, family, mode, V, S, weights, offset, scale, theta, start,
                              n_draws, burnin, thin, df, rw_scale, chains, cores, cl, progress,
                              threads, hang_seconds, call) {
  for (given in c("y", "weights", "offset")) {
    if (!is.null(get(given))) {
      stop_arg("`", given, "` is taken from the shards; give it to shard_data() instead.")
    }
  }
  if (!is.null(cl)) {
    stop_arg("The chains of sharded rows run here, each through the nodes that hold the ",
             "rows; `cl` cannot be given with a shards handle.")
  }
  p <- sh$nodes[[1L]]$p
  n <- sum(vapply(sh$nodes, `[[`, numeric(1), "n"))
  fam <- check_family_theta(family, theta)
  family <- fam$family
  theta <- fam$theta
  given <- check_proposal_args(mode, V, S, p)
  mode <- given$mode
  mode_names <- given$mode_names
  V <- given$V
  V_given <- !is.null(V)
  tune_scale <- given$tune_scale
  R <- given$R
  S <- given$S
  # As in one process, a family whose auxiliary parameter is its scale
  # samples that scale when none is given.
  sample_scale <- is.null(scale) && !is.null(builtin_family(family)$aux$scale)
  if (is.null(scale)) scale <- 1
  scale <- check_number(scale, "scale", 0, what = "a single positive finite number")
  auto <- auto_controls(df, rw_scale)
  ctl <- check_controls(n_draws, burnin, thin, auto$df, auto$rw_scale, chains, p + sample_scale)
  # The chains run one after another in this process; the nodes give each
  # pass over the rows their own `threads`.
  exec <- check_execution(1L, NULL, progress, hang_seconds, threads = check_threads(threads))
  check_run_memory(ctl$n_draws, ctl$chains, p + sample_scale)
  starts <- if (!is.null(start)) check_start(start, p, ctl$chains)
  bound <- if (is.null(exec$hang_seconds)) shard_wait_seconds() else exec$hang_seconds
  # The family's own checks of the response, on every node, before anything
  # is sampled.
  problems <- shard_round(sh, "shard_node_check_family",
                          rep(list(list(sh$id, family)), length(sh$cl)), bound)
  for (i in seq_along(problems)) {
    if (!is.null(problems[[i]])) {
      stop_arg("The shard of ", shard_node_name(sh, i), " is refused: ", problems[[i]])
    }
  }
  names <- coef_names(p, sh$nodes[[1L]]$colnames, mode_names)
  if (sample_scale) {
    return(sharded_sampled_scale(sh, family, S, mode, V, starts, ctl, exec, auto, tune_scale,
                                 bound, n, p, names, call))
  }
  if (is.null(mode)) {
    found <- mode_search(sharded_mode_ops(sh, S, family, scale, theta, bound), p, S, family)
    mode <- found$mode
    if (is.null(V)) V <- found$V
  } else if (is.null(V)) {
    V <- covariance_from_ops(sharded_mode_ops(sh, S, family, scale, theta, bound), mode,
                             "at `mode`", any(S != 0))
  }
  if (!V_given) R <- proposal_factor(V, p)
  opened <- open_shard_run(sh, family, scale, theta, ctl, exec, bound, n, p)
  on.exit(opened$close())
  model <- list(kind = "sharded", shards = sh, run = opened$run, S = S, family = family,
                scale = scale, theta = theta, bound = bound, walk_batch = opened$walk_batch)
  tuned <- apply_tuning(function(B) shard_log_posterior(model, B, "0"), mode, V, R, ctl,
                        auto$df_auto, tune_scale, auto$rw_auto, "builtin")
  ctl <- tuned$ctl
  R <- tuned$R
  V <- tuned$V
  if (is.null(start)) {
    starts <- dispersed_starts(mode, R, ctl, function(b) {
      is.finite(shard_log_posterior(model, matrix(b), "0"))
    })
  }
  def <- chain_definition(model, mode, R, ctl)
  settings <- list(family = family, scale = scale, theta = theta)
  shards <- list(nodes = length(sh$cl), rows = vapply(sh$nodes, `[[`, numeric(1), "n"))
  run_chains(def, exec, starts, names, settings, call,
             extra = list(shards = shards, proposal = named_proposal(mode, V, names),
                          tuning = tuned$tuning))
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

# mh_sample() on shards with the gaussian or gamma scale sampled: the steps
# of sample_with_scale() on the gathered rows, with every sum over the rows
# made exactly by the nodes (their unit-scale log-likelihoods, the
# derivatives of glm_piece(), the totals of glm_totals()), so that the run
# is that of the same call on the gathered rows. `starts` are the checked
# starts of the coefficients, or NULL.
sharded_sampled_scale <- function(sh, family, S, mode, V, starts, ctl, exec, auto, tune_scale,
                                  bound, n, p, names, call) {
  aux <- builtin_family(family)$aux$name
  nodes <- length(sh$cl)
  flat <- all(S == 0)
  totals <- glm_totals(parts = shard_round(sh, "shard_node_glm_totals",
                                           rep(list(list(sh$id, aux)), nodes), bound))
  gm <- list(family = family, theta = NULL, aux = aux,
             location = if (flat) numeric() else rep(0, p),
             precision = if (flat) matrix(0, 0, 0) else S, aux_rate = 0, totals = totals)
  opened <- open_shard_run(sh, family, 1, NULL, ctl, exec, bound, n, p)
  on.exit(opened$close())
  model <- c(list(kind = "sharded_glm", shards = sh, run = opened$run, S = matrix(0, p, p),
                  scale = 1, bound = bound, walk_batch = opened$walk_batch), gm)
  pieces <- function(what, par, kind) {
    shard_round(sh, "shard_node_glm_piece",
                rep(list(list(sh$id, gm[c("family", "aux", "theta")], what, par, kind)), nodes),
                bound, kind = paste("glm", what))
  }
  ops <- glm_ops(gm, pieces, function(B) sharded_glm_log_posterior(model, B, "0"))
  search_start <- function() {
    flat_coef <- matrix(0, p, p)
    beta <- unit_scale_mle(sharded_mode_ops(sh, flat_coef, family, 1, NULL, bound), p, family)
    glm_exact_start(gm, beta, ops)
  }
  prepared <- scale_proposal(gm, p, ops, mode, V, starts, ctl, auto, tune_scale,
                             search_start)
  def <- chain_definition(model, prepared$mode, prepared$R, prepared$ctl)
  names <- c(names, aux)
  shards <- list(nodes = nodes, rows = vapply(sh$nodes, `[[`, numeric(1), "n"))
  finish_sampled_aux(def, exec, prepared$starts, names, call, aux, family, glm_class = FALSE,
                     extra = list(shards = shards, tuning = prepared$tuning,
                                  model = list(family = family, scale = NA_real_,
                                               theta = NULL)))
}

# The joint log posterior of a sampled scale at the columns of B, from the
# nodes' unit-scale sums at its coefficients.
sharded_glm_log_posterior <- function(model, B, key) {
  p <- nrow(B) - 1L
  sharded_glm_log_posterior_cpp(model$aux, model$location, model$precision, model$aux_rate,
                                model$totals, B,
                                shard_parts(model, key, B[seq_len(p), , drop = FALSE]))
}

# One segment of a chain of a sampled scale on shards (see shard_segment()).
shard_glm_segment <- function(def, ch, n_draws, burnin) {
  key <- as.character(ch$k)
  m <- def$model
  shard_segment_lost(
    sampling_mh_sharded_glm_cpp(m$aux, m$location, m$precision, m$aux_rate, m$totals,
                                def$mode, def$R, ch$state, n_draws, burnin, 1L, def$df,
                                def$rw_scale, sampler_batch(),
                                function(B) shard_parts(m, key, B), m$walk_batch,
                                function(msg) shard_walk_parts(m, msg)))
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
