# mh_sample() on a "morvane_shards" handle: the checks of mh_sample() in the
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
  # "auto": the cores shared out over the nodes, as for chains on them.
  if (identical(exec$threads, "auto")) {
    exec$threads <- max(1L, thread_cores() %/% length(sh$cl))
  }
  # The memory check counts the predictors the walk keeps on the nodes, in
  # the batches open_shard_run() will ask for.
  check_run_memory(ctl$n_draws, ctl$chains, p + sample_scale,
                   node_kept = if (auto$rw_auto || ctl$rw_scale > 0) {
                     shard_kept_bytes(sh, kept_walk_batch_cpp(n, p, sampler_batch()))
                   } else {
                     0
                   })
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
  names <- coef_names(p, sh$nodes[[1L]]$colnames, given$mode_names)
  shards <- list(nodes = length(sh$cl), rows = vapply(sh$nodes, `[[`, numeric(1), "n"))
  if (sample_scale) {
    model <- sharded_glm_model(sh, family, S, bound)
    return(run_model(model, given, ctl, auto, exec, starts, c(names, model$aux), call,
                     extra = function(run) {
                       list(shards = shards, tuning = run$tuning,
                            model = list(family = family, scale = NA_real_, theta = NULL))
                     }))
  }
  run_model(sharded_model(sh, S, family, scale, theta, bound), given, ctl, auto, exec, starts,
            names, call, extra = function(run) c(list(shards = shards), run))
}
