# The glm posterior of one of mgcv's families with its parameters sampled:
# the coefficients and then u, the family parameters on their unconstrained
# scale (R/front-glm-family.R). The model is glm_family_model()'s.

kind_glm_family <- list(
  mode = function(model, threads) glm_family_mode(model, threads = threads),
  curvature = function(model, mode, threads) {
    glm_family_covariance(model, mode, threads = threads)
  },
  segment = function(def, ch, burnin, n_draws, threads) {
    m <- def$model
    sampling_mh_glm_family_cpp(m$X, m$y, m$weights, m$offset, glm_family_sampling(m),
                               m$location, m$precision, m$coef_priors, m$totals, def$mode,
                               def$R, ch$state, n_draws, burnin, 1L, def$df, def$rw_scale,
                               threads, sampler_batch())
  },
  log_posterior = function(model, B, threads) glm_family_log_posterior(model, B, threads),
  pilot = "builtin",
  settings = function(model) {
    list(family = model$family, scale = NA_real_, theta = NULL,
         aux = model$parameter_names)
  },
  finish = function(model, res) finish_family_parameters(model, res),
  bad_start = "; choose starting coefficients at which the model gives finite fitted values.",
  first_segment = 10
)

# The draws of u become the family parameters' natural values; the model
# the result keeps gives the family's theta and scale of each draw
# (family_theta_draws()).
finish_family_parameters <- function(model, res) {
  nms <- model$parameter_names
  res$aux <- nms
  res$draws[, nms] <- glm_family_natural(model, res$draws[, nms, drop = FALSE])
  st <- family_theta_draws(res)
  res$model$theta <- colMeans(st$theta)
  res$model$scale <- mean(st$scale)
  res$settings$theta <- res$model$theta
  res$settings$scale <- res$model$scale
  res
}

# The family's theta (draws x its length, as R/families-mgcv.R's densities
# take it) and scale of each draw of a result whose family parameters were
# sampled, or NULL for any other result.
family_theta_draws <- function(x) {
  m <- x$model
  if (is.null(m$family_sampled)) return(NULL)
  glm_family_theta(m$family_sampled, x$draws[, m$family_sampled$parameter_names, drop = FALSE])
}

# f(eta row, W row, scale, theta) for each draw (row) of eta with that
# draw's parameters, as a matrix of eta's shape.
by_draw_family <- function(eta, W, st, f) {
  out <- matrix(0, nrow(eta), ncol(eta))
  if (nrow(st$theta) != nrow(eta)) {
    stop("internal error: the draws of the family parameters do not match the ",
         "coefficients'.", call. = FALSE)
  }
  for (i in seq_len(nrow(eta))) out[i, ] <- f(eta[i, ], W[i, ], st$scale[i], st$theta[i, ])
  out
}

# The result's `model`: the data, and what family_theta_draws() needs.
glm_family_result_model <- function(gm) {
  list(X = gm$X, y = gm$y, weights = gm$weights, offset = gm$offset, family = gm$family,
       scale = 1, theta = NULL,
       family_sampled = gm[c("family", "fixed_power", "zip_b", "first_cut",
                             "parameter_names")])
}
