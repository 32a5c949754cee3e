# Sharded rows with the gaussian or gamma scale sampled (mh_sample() on a
# shards handle with no `scale`): the glm posterior of R/kind-glm.R, its
# every sum over the rows made exactly by the nodes (their unit-scale
# log-likelihoods, the derivatives of glm_piece(), the totals of
# glm_totals()), so that the run is that of the same call on the gathered
# rows. The model is glm_model()'s without the rows, with the shards, the
# nodes' answer bound and a unit scale for the nodes' evaluators.

sharded_glm_model <- function(sh, family, S, bound) {
  aux <- builtin_family(family)$aux$name
  p <- sh$nodes[[1L]]$p
  flat <- all(S == 0)
  totals <- glm_totals(parts = shard_round(sh, "shard_node_glm_totals",
                                           rep(list(list(sh$id, aux)), length(sh$cl)), bound))
  list(kind = "sharded_glm", aux_from_coef = TRUE, shards = sh, scale = 1, bound = bound,
       family = family, theta = NULL, aux = aux,
       location = if (flat) numeric() else rep(0, p),
       precision = if (flat) matrix(0, 0, 0) else S, aux_rate = 0, totals = totals)
}

kind_sharded_glm <- glm_posterior_kind(
  ops = function(model, threads) {
    sh <- model$shards
    pieces <- function(what, par, kind) {
      shard_round(sh, "shard_node_glm_piece",
                  rep(list(list(sh$id, model[c("family", "aux", "theta")], what, par, kind)),
                      length(sh$cl)),
                  model$bound, kind = paste("glm", what))
    }
    glm_ops(model, pieces, function(B) sharded_glm_log_posterior(model, B, "0"))
  },
  # As glm_start() over rows held here: the coefficients' maximum likelihood
  # at unit scale, and a moment estimate of the parameter there.
  search_start = function(model, ops) {
    sh <- model$shards
    p <- sh$nodes[[1L]]$p
    unit <- sharded_mode_ops(sh, matrix(0, p, p), model$family, 1, NULL, model$bound)
    glm_exact_start(model, unit_scale_mle(unit, p, model$family), ops)
  },
  segment = function(def, ch, burnin, n_draws, threads) {
    shard_glm_segment(def, ch, n_draws, burnin)
  },
  log_posterior = function(model, B, threads) sharded_glm_log_posterior(model, B, "0"),
  open = function(model, ctl, exec) open_sharded(model, ctl, exec),
  first_segment = 100
)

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

