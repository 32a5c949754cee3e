# The glm posterior: the coefficients and, last, u, the log of the
# family's sampled auxiliary parameter (sigma, the gamma shape or the
# negative binomial theta), with normal priors on the coefficients and an
# exponential prior on the parameter (mh_glm(), and mh_sample() when it
# samples the gaussian or gamma scale). The model is glm_model()'s, with
# `kind` and, when the caller's mode, V and starts are the coefficients'
# only, `aux_from_coef = TRUE`: u then joins them at its most probable
# value given them. The record is made by glm_posterior_kind() from where
# the posterior's sums come from (`ops`) and where its search starts, so
# that rows held by the nodes of a cluster (R/kind-sharded-glm.R) give the
# same run.

# The operations of a glm posterior whose passes over the rows `ops(model,
# threads)` makes (glm_ops()) and whose search starts at
# `search_start(model, ops)`, with the kind's own `segment` and
# `log_posterior` and any other fields in `...`.
glm_posterior_kind <- function(ops, search_start, ...) {
  c(list(
    mode = function(model, threads) {
      searched <- search_model(model)
      o <- ops(searched, threads)
      found <- glm_mode(searched, search_start(searched, o), ops = o)
      # A lasso's scale factor, re-estimated at the mode until it settles.
      used <- NULL
      for (round in seq_len(2L)) {
        factor <- lasso_factor(model, found$mode)
        if (is.null(factor) || (!is.null(used) && abs(factor / used - 1) < 0.05)) break
        searched <- search_model(model, factor)
        found <- glm_mode(searched, found$mode, ops = ops(searched, threads))
        used <- factor
      }
      found
    },
    curvature = function(model, mode, threads) {
      model <- search_model(model, lasso_factor(model, mode))
      glm_covariance(model, mode, ops = ops(model, threads))
    },
    given_mode = function(model, mode, threads) {
      if (!isTRUE(model$aux_from_coef)) return(mode)
      c(mode, conditional_aux(model, mode, ops(model, threads)))
    },
    given_V = function(model, mode, V, threads) {
      if (!isTRUE(model$aux_from_coef)) return(V)
      extend_covariance(model, mode, V, ops(model, threads))
    },
    given_start = function(model, start, threads) {
      if (!isTRUE(model$aux_from_coef)) return(start)
      c(start, conditional_aux(model, start, ops(model, threads)))
    },
    pilot = "builtin",
    settings = function(model) {
      list(family = model$family, scale = NA_real_, theta = model$theta,
           aux = glm_aux_names(model))
    },
    finish = function(model, res) finish_sampled_aux(model, res),
    bad_start = "; choose starting coefficients at which the model gives finite fitted values."
  ), list(...))
}

kind_glm <- glm_posterior_kind(
  ops = function(model, threads) {
    glm_ops(model, log_post = function(B) glm_log_posterior(model, B, threads))
  },
  search_start = function(model, ops) glm_start(model),
  segment = function(def, ch, burnin, n_draws, threads) {
    m <- def$model
    sampling_mh_glm_cpp(m$X, m$y, m$weights, m$offset, m$family, theta_arg(m$theta),
                        m$aux, m$location, m$precision, glm_prior_arg(m), m$totals, def$mode, def$R,
                        ch$state, n_draws, burnin, 1L, def$df, def$rw_scale, threads,
                        sampler_batch())
  },
  log_posterior = function(model, B, threads) glm_log_posterior(model, B, threads),
  first_segment = 10
)

# The sampled parameter's name, or character() when nothing beyond the
# coefficients is sampled.
glm_aux_names <- function(model) if (model$aux != "none") model$aux else character()

# The gaussian or gamma scale sampled by mh_sample(): the penalty S is the
# precision of a normal prior on the coefficients, unaffected by the scale,
# and the prior of sigma or of the shape is flat.
sampled_scale_model <- function(X, y, family, S, weights, offset) {
  flat <- all(S == 0)
  gm <- glm_model(X, y, weights, offset, family, NULL, builtin_family(family)$aux$name,
                  if (flat) numeric() else rep(0, ncol(X)),
                  if (flat) matrix(0, 0, 0) else S, 0)
  c(list(kind = "glm", aux_from_coef = TRUE), gm)
}

# The result's `model`: the data with the fixed values only (NA for a
# sampled scale, NULL for a sampled theta); the scale and theta of each draw
# come from draw_scale_theta().
glm_result_model <- function(gm) {
  sampled_scale <- length(glm_aux_names(gm)) && !is.null(builtin_family(gm$family)$aux$scale)
  list(X = gm$X, y = gm$y, weights = gm$weights, offset = gm$offset, family = gm$family,
       scale = if (sampled_scale) NA_real_ else 1, theta = gm$theta)
}

# The result of a chain whose last element is the log of the sampled
# parameter, with that parameter itself in the draws.
finish_sampled_aux <- function(model, res) {
  aux <- glm_aux_names(model)
  res$aux <- aux
  if (length(aux)) res$draws[, aux] <- exp(res$draws[, aux])
  # The settings show a sampled scale by its posterior mean.
  sampled_scale <- length(aux) && !is.null(builtin_family(model$family)$aux$scale)
  res$settings$scale <- if (sampled_scale) mean(draw_scale_theta(res)$scale) else 1
  res
}

# The log of the auxiliary parameter that maximises the joint log posterior
# with the coefficients held at `beta`.
conditional_aux <- function(gm, beta, ops = glm_ops(gm)) {
  u0 <- glm_exact_start(gm, beta, ops)[length(beta) + 1L]
  f <- function(u) {
    v <- ops$log_post(c(beta, u))
    if (is.finite(v)) v else -1e300
  }
  stats::optimize(f, c(u0 - 15, u0 + 15), maximum = TRUE, tol = 1e-10)$maximum
}

# The coefficients' proposal covariance V with the auxiliary parameter's
# conditional variance added as an independent last row and column.
extend_covariance <- function(gm, par, V, ops = glm_ops(gm)) {
  p <- length(par) - 1L
  V <- as.matrix(V)
  if (nrow(V) == p + 1L) return(V)
  h <- glm_derivatives(gm, par, ops = ops)$hessian[p + 1L, p + 1L]
  if (!(is.finite(h) && h < 0)) stop_not_concave("at `mode`")
  out <- matrix(0, p + 1L, p + 1L)
  out[seq_len(p), seq_len(p)] <- V
  out[p + 1L, p + 1L] <- -1 / h
  out
}
