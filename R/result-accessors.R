# Coefficient and auxiliary-parameter columns of a result's draws.
#
# A result may carry, after its coefficient columns, the draws of one
# auxiliary parameter that the chain sampled with them: "sigma" (the gaussian
# standard deviation), "shape" (the gamma shape, the reciprocal of the
# dispersion) or "reciprocal_dispersion" (the negative binomial theta).
# `x$aux` names those columns (NULL or character(0) when there are none);
# every other column is a coefficient. Code that multiplies draws by a model
# matrix must go through coef_draws(), and code that needs the scale or theta
# of each draw through draw_scale_theta().

aux_names <- function(x) {
  if (is.null(x$aux)) character() else as.character(x$aux)
}

coef_draws <- function(x) {
  aux <- aux_names(x)
  if (!length(aux)) return(x$draws)
  x$draws[, setdiff(colnames(x$draws), aux), drop = FALSE]
}

aux_draws <- function(x) x$draws[, aux_names(x), drop = FALSE]

# The scale and theta of every draw: the sampled auxiliary parameter where
# there is one, else the model's fixed value (NA where the family has none).
# This is the one place they are read from; the model holds no summary of a
# sampled one.
draw_scale_theta <- function(x) {
  n <- nrow(x$draws)
  m <- x$model
  scale <- rep(if (is.null(m$scale)) 1 else m$scale, n)
  theta <- rep(if (is.null(m$theta)) NA_real_ else m$theta, n)
  aux <- aux_names(x)
  if (length(aux)) {
    a <- builtin_family(m$family)$aux
    if (!is.null(a$scale)) scale <- a$scale(x$draws[, a$name])
    if (!is.null(a$theta)) theta <- a$theta(x$draws[, a$name])
  }
  list(scale = unname(scale), theta = unname(theta))
}
