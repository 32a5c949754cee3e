# The log-likelihood of a built-in family and its gradient, as users call it.

#' Log-likelihood and gradient of a built-in family
#'
#' Evaluates the weighted log-likelihood used by [mh_sample()],
#' \deqn{\ell(\beta) = \sum_i w_i\, t_i(\eta_i) / \mathrm{scale}, \quad \eta = X\beta + \mathrm{offset},}{loglik(beta) = sum_i w_i t_i(eta_i) / scale, eta = X beta + offset,}
#' and, optionally, its gradient \eqn{X^\top s}{X' s}, where \eqn{s_i}{s_i}
#' is the derivative of the i-th weighted term with respect to
#' \eqn{\eta_i}{eta_i}. Each term \eqn{t_i}{t_i} is the log density of one
#' observation without the summands that do not depend on
#' \eqn{\eta_i}{eta_i}:
#' * gaussian: \eqn{-(y - \eta)^2 / 2}{-(y - eta)^2 / 2};
#' * poisson: \eqn{y\eta - e^\eta}{y eta - exp(eta)};
#' * binomial: \eqn{y\eta - \log(1 + e^\eta)}{y eta - log(1 + exp(eta))};
#' * gamma: \eqn{-y e^{-\eta} - \eta}{-y exp(-eta) - eta};
#' * nb: \eqn{y\eta - (\theta + y)\log(1 + e^\eta / \theta)}{y eta - (theta + y) log(1 + exp(eta) / theta)};
#' * mgcv's families with their parameters `theta` (see [mh_sample()]):
#'   tweedie \eqn{y\mu^{1-p}/(1-p) - \mu^{2-p}/(2-p)}{y mu^(1-p) / (1-p) - mu^(2-p) / (2-p)}
#'   with \eqn{\mu = e^\eta}{mu = exp(eta)}; beta, scat, zip and ocat their
#'   log densities less the summands that are constant in \eqn{\eta}{eta}.
#'
#' A log-likelihood that is not finite is returned as `-Inf`, and the
#' gradient is not defined there: it is then `NA` in every element.
#'
#' The response is checked as [mh_sample()] checks it, with the same
#' messages: whole non-negative counts for the poisson and negative
#' binomial families, proportions in \[0, 1\] for the binomial (the numbers
#' of trials go in `weights`), positive values for the gamma.
#'
#' @inheritParams mh_sample
#' @param beta Numeric vector of p coefficients.
#' @param scale Positive scale (dispersion) parameter that divides every
#'   term; 1 for the poisson, binomial and negative binomial families.
#' @param gradient Whether to compute the gradient.
#' @return A list with `value`, the log-likelihood, and `gradient`, the
#'   gradient with respect to `beta`, named by the column names of `X` or
#'   else the names of `beta` (`NULL` when `gradient = FALSE`, `NA` where
#'   `value` is `-Inf`).
#' @examples
#' X <- cbind(1, c(-1, 0, 1))
#' family_loglik(X, c(0.2, 0.5), y = c(0, 2, 3), family = "poisson")
#' @export
family_loglik <- function(X, beta, y, family, weights = NULL, offset = NULL, scale = 1,
                          theta = NULL, gradient = TRUE) {
  X <- if (is_sparse_matrix(X)) check_sparse_matrix(X, "X") else check_num_matrix(X, "X")
  n <- nrow(X)
  p <- ncol(X)
  if (n < 1L || p < 1L) stop_arg("`X` must have at least one row and one column.")
  beta_names <- names(beta)
  beta <- check_num_vector(beta, "beta", p, " (the number of columns of `X`)")
  refuse_factor_response(y, family)
  y <- check_num_vector(y, "y", n, " (the number of rows of `X`)")
  fam <- check_family_theta(family, theta)
  family <- fam$family
  check_response(y, family)
  weights <- check_weights(weights, n)
  offset <- check_offset(offset, n)
  scale <- check_number(scale, "scale", 0, what = "a single positive finite number")
  if (!is.logical(gradient) || length(gradient) != 1L || is.na(gradient)) {
    stop_arg("`gradient` must be TRUE or FALSE, not ", describe(gradient), ".")
  }
  # X keeps its dimnames: the routine ignores them, and unname() would copy
  # the whole matrix.
  res <- if (!reference_family(family)) {
    extended_loglik(X, unname(beta), unname(y), weights, offset, family, scale, fam$theta,
                    gradient)
  } else {
    sampling_likelihood_cpp(X, unname(beta), unname(y), weights, offset,
                            family, scale, theta_arg(fam$theta), gradient)
  }
  if (gradient) {
    # Where a term is -Inf its score is infinite, and X' s mixes infinities
    # of both signs (or multiplies them by 0) into NaN: no gradient exists
    # there, which NA says for every coefficient alike.
    if (res$value == -Inf) res$gradient[] <- NA_real_
    nm <- if (!is.null(colnames(X))) colnames(X) else beta_names
    if (!is.null(nm)) names(res$gradient) <- nm
  } else {
    res["gradient"] <- list(NULL)
  }
  res
}

# mgcv's families and those under other links are not the reference
# evaluator's: their value is the exact sum of the sampler's pass, and the
# gradient X' s from the same terms' scores.
extended_loglik <- function(X, beta, y, weights, offset, family, scale, theta, gradient) {
  eta <- exact_rows_product_cpp(X, beta)
  sc <- shard_score_cpp(X, eta, beta, y, weights, offset, family, scale, theta_arg(theta))
  value <- merge_states_cpp(list(sc$value), 1L)
  if (!is.finite(value)) value <- -Inf
  list(value = value,
       gradient = if (gradient) drop(crossprod(X, sc$score)) else numeric())
}
