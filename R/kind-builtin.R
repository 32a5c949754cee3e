# A built-in family over rows held in this process (mh_sample(), mh_gam()):
# the model is list(kind = "builtin", X, S, y, weights, offset, family,
# scale, theta), the data as the compiled routines take them.

builtin_model <- function(X, S, y, weights, offset, family, scale, theta) {
  list(kind = "builtin", X = X, S = S, y = y, weights = unname(weights),
       offset = unname(offset), family = family, scale = scale, theta = theta)
}

kind_builtin <- list(
  segment = function(def, ch, burnin, n_draws, threads) {
    m <- def$model
    if (identical(def$move, "hmc")) {
      return(kind_builtin_hmc(m, def$R, ch$state, n_draws, burnin, def$step, def$steps,
                              threads))
    }
    sampling_mh_blocked_cpp(m$X, m$S, def$mode, def$R, ch$state, m$y, m$weights, m$offset,
                            m$family, m$scale, theta_arg(m$theta),
                            n_draws, burnin, 1L, def$df, def$rw_scale, threads,
                            sampler_batch())
  },
  log_posterior = function(model, B, threads) {
    sampling_log_posterior_batch_cpp(model$X, model$S, B, model$y, model$weights,
                                     model$offset, model$family, model$scale,
                                     theta_arg(model$theta), threads)
  },
  mode = function(model, threads) {
    family_mode(model$X, model$y, model$S, model$weights, model$offset, model$family,
                model$scale, model$theta)
  },
  curvature = function(model, mode, threads) {
    family_covariance(model$X, mode, model$y, model$S, model$weights, model$offset,
                      model$family, model$scale, model$theta)
  },
  # A drawn start is checked by the reference evaluator, one point at a time;
  # mgcv's families, which it does not know, by the samplers' own.
  start_ok = function(model, beta, threads) {
    if (extended_family(model$family)) {
      return(is.finite(sampling_log_posterior_batch_cpp(
        model$X, model$S, matrix(beta), model$y, model$weights, model$offset, model$family,
        model$scale, theta_arg(model$theta), threads)))
    }
    is.finite(penalised_log_posterior(model$X, model$S, beta, model$y, model$weights,
                                      model$offset, model$family, model$scale,
                                      model$theta)$value)
  },
  # Hamiltonian trajectories (R/proposal-moves.R), for the move's pilot.
  hmc = function(model, R, start, n_draws, step, steps, threads) {
    kind_builtin_hmc(model, R, start, n_draws, 0L, step, steps, threads)
  },
  pilot = "builtin",
  settings = function(model) model[c("family", "scale", "theta")],
  bad_start = "; choose starting coefficients at which the model gives finite fitted values.",
  first_segment = 100
)

kind_builtin_hmc <- function(model, R, start, n_draws, burnin, step, steps, threads) {
  sampling_hmc_cpp(model$X, model$S, R, start, model$y, model$weights, model$offset,
                   model$family, model$scale, theta_arg(model$theta), as.integer(n_draws),
                   as.integer(burnin), step, as.integer(steps), threads)
}
