# Small seeded fixtures for the likelihood evaluator and a plain-R evaluation
# of every family, written from the formulas without the compiled code's
# stable forms, to check the compiled values and gradients against.

likelihood_families <- morvane:::family_names

# One observation's term t and its derivative s with respect to the linear
# predictor e, straight from the formulas.
reference_terms <- function(family, y, e, scale, theta) {
  switch(family,
    gaussian = list(t = -(y - e)^2 / (2 * scale), s = (y - e) / scale),
    poisson = list(t = (y * e - exp(e)) / scale, s = (y - exp(e)) / scale),
    binomial = list(t = (y * e - log(1 + exp(e))) / scale,
                    s = (y - 1 / (1 + exp(-e))) / scale),
    gamma = list(t = (-y / exp(e) - e) / scale, s = (y / exp(e) - 1) / scale),
    nb = {
      mu <- exp(e)
      list(t = (y * e - (theta + y) * log((theta + mu) / theta)) / scale,
           s = (y - (theta + y) * mu / (theta + mu)) / scale)
    }
  )
}

# Value and gradient of the weighted log-likelihood; observations with a zero
# weight are dropped before anything is computed from them.
reference_likelihood <- function(fx, scale = 1, theta = fx$theta) {
  keep <- fx$weights != 0
  X <- fx$X[keep, , drop = FALSE]
  e <- fx$offset[keep] + if (ncol(X) > 0) drop(X %*% fx$beta) else 0
  w <- fx$weights[keep]
  tm <- reference_terms(fx$family, fx$y[keep], e, scale, theta)
  list(value = sum(w * tm$t), gradient = drop(crossprod(X, w * tm$s)))
}

# The compiled evaluator on a fixture; any element of the fixture can be
# replaced through `...`.
compiled_likelihood <- function(fx, scale = 1, theta = fx$theta, gradient = TRUE, ...) {
  fx <- utils::modifyList(fx, list(...))
  likelihood_routine(list(X = fx$X, beta = fx$beta, y = fx$y, weights = fx$weights,
                          offset = fx$offset, family = fx$family, scale = scale, theta = theta,
                          gradient = gradient))
}

# One observation with weight 1 and X = 1, so that beta is the linear
# predictor (offset aside) and the gradient is the score itself.
one_observation <- function(family, y, e, scale = 1, theta = 1, offset = 0) {
  likelihood_routine(list(X = matrix(1, 1, 1), beta = e, y = y, weights = 1, offset = offset,
                          family = family, scale = scale, theta = theta, gradient = TRUE))
}
