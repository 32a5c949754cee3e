# The posterior mode and curvature that centre and shape the t proposal when
# the caller gives no `mode` or `V`: penalised Fisher scoring for the
# built-in families, optim() for a log-likelihood written in R.

# The per-observation information, starting linear predictor and score of
# each family are in its record (R/families.R).

# X' diag(w) X + S / scale, the negative Hessian of the log posterior when w
# holds the prior weights times an information per observation over scale.
# The one-argument crossprod() is a symmetric rank-k update, half the work
# of a general product (w is never negative). A tall X goes through in
# blocks of rows, so that the weighted copy never holds more than about
# 2^20 entries however large n is.
penalised_information <- function(X, w, S, scale, block = 2^20) {
  n <- nrow(X)
  rows <- max(1L, floor(block / ncol(X)))
  if (n <= rows) return(crossprod(X * sqrt(w)) + S / scale)
  H <- S / scale
  for (first in seq(1L, n, by = rows)) {
    idx <- first:min(n, first + rows - 1L)
    H <- H + crossprod(X[idx, , drop = FALSE] * sqrt(w[idx]))
  }
  H
}

# Upper Cholesky factor of a negative Hessian, NULL when it is not positive
# definite.
safe_chol <- function(H) tryCatch(chol(H), error = function(e) NULL)

# H^{-1} b from the upper Cholesky factor R of H.
chol_solve <- function(R, b) drop(backsolve(R, backsolve(R, b, transpose = TRUE)))

# The advice to add a penalty is given only to a model that has none.
stop_not_concave <- function(where, penalised = FALSE) {
  stop_arg("The Hessian of the log posterior ", where, " is not negative definite, so ",
           "no proposal covariance can be taken from it: the coefficients are not ",
           "identified by the data and the penalty (collinear columns, or a ",
           "coefficient without data and without penalty). Give `mode` and `V`",
           if (penalised) {
             ", or a penalty `S` that reaches every coefficient the data leave free."
           } else {
             ", or add a penalty `S`."
           })
}

# The log posterior loglik(beta) - beta' S beta / (2 scale) of a built-in
# family, and its gradient when asked: list(value, gradient). The compiled
# evaluator is called directly, so the inputs must already be in its form;
# family_loglik()'s argument checks would copy X on every call.
penalised_log_posterior <- function(X, S, beta, y, weights, offset, family, scale, theta,
                                    gradient = FALSE) {
  res <- if (reference_family(family)) {
    sampling_likelihood_cpp(X, beta, y, weights, offset, family, scale, theta_arg(theta),
                            gradient)
  } else {
    extended_loglik(X, beta, y, weights, offset, family, scale, theta, gradient)
  }
  Sb <- drop(S %*% beta)
  res$value <- res$value - sum(beta * Sb) / (2 * scale)
  if (gradient) res$gradient <- res$gradient - Sb / scale
  res
}

# The posterior mode of a built-in-family model and V, the inverse of the
# negative Hessian there. Steps are Newton steps with the observed
# information, the Hessian itself, which makes the convergence quadratic
# near the mode for every family: scoring with the expected information
# converges only linearly where the two differ (the log links of gamma and
# the negative binomial), and not at all where the observed information is
# twice the expected one or more, as for a Gamma(log) model that a strong
# penalty pulls far from its data, where each scoring step overshoots the
# mode by as much as it started from and the search swings about it.
# Where the observed information is not positive definite (it can underflow
# far from the data), the step takes the expected information, which is
# positive wherever the mean is finite. Each step is shortened until it
# gains at least a small fraction of what its own quadratic model promises
# (backtracking under the Armijo condition), which, the log posterior being
# concave in beta, cannot fail except by rounding. The search ends when the
# Newton decrement g' H^{-1} g (twice the gain the quadratic model still
# promises) is below `tol` and the step is short; that last step is taken
# without a check, which brings the mode to rounding precision.
family_mode <- function(X, y, S, weights, offset, family, scale, theta,
                        tol = 1e-10, max_iter = 200L) {
  # Every sum over the rows is exact (R/proposal-search.R), so that the mode is
  # the same double wherever the rows are held and however they are split.
  builtin_family(family)
  ops <- local_mode_ops(X, y, S, weights, offset, family, scale, theta)
  mode_search(ops, ncol(X), S, family, tol, max_iter)
}

# The point beta + t * step for the largest t in 1, 1/2, 1/4, ... at which
# the log posterior gains at least 1e-4 of the linear model's t * decrement
# (the Armijo condition), less the rounding of a sum of n terms (without
# that slack the last steps would stall): list(beta, value), or NULL when
# no t down to 2^-40 does.
armijo_step <- function(log_post, beta, cur, step, decrement) {
  slack <- 1e-12 * (1 + abs(cur$value))
  t <- 1
  for (halving in 0:40) {
    b <- beta + t * step
    trial <- log_post(b, TRUE)
    if (is.finite(trial$value) &&
        trial$value >= cur$value + 1e-4 * t * decrement - slack) {
      return(list(beta = b, value = trial))
    }
    t <- t / 2
  }
  NULL
}

# When the log posterior keeps rising towards a boundary (a binomial model
# whose classes a combination of columns separates, a count model with a
# group of zeros), the search never meets its convergence test, or the
# information underflows, and fitted means reach 0 or 1 to working
# precision. That is no mode, as glm() also warns, and V there would be
# meaningless; this names the reason where the search gave up.
check_finite_mode <- function(family, eta, weights, penalised = FALSE) {
  edge <- builtin_family(family)$edge
  if (!is.null(edge) && edge$reached(eta[weights > 0])) {
    stop_arg("The search for the posterior mode ran to fitted ", edge$what,
             ": the log posterior has no finite mode (for instance a binomial model ",
             "whose classes a combination of columns separates). Give `mode` and `V`",
             if (penalised) ", or a stronger penalty `S`." else ", or add a penalty `S`.")
  }
  invisible(NULL)
}

# The inverse of the negative Hessian of the log posterior at `beta`.
family_covariance <- function(X, beta, y, S, weights, offset, family, scale, theta,
                              where = "at `mode`", penalised = any(S != 0)) {
  builtin_family(family)
  covariance_from_ops(local_mode_ops(X, y, S, weights, offset, family, scale, theta),
                      beta, where, penalised)
}

# The objective that optim() minimises, minus the log posterior
# loglik(beta) - beta' S beta / (2 scale), and its gradient (NULL for
# numerical derivatives), from the bound log-likelihood and gradient
# functions of the coefficients (`grad` may be NULL).
optim_objective <- function(loglik, grad, S, scale) {
  fn <- function(beta) {
    value <- loglik(beta)
    if (identical(value, NA)) return(Inf)
    if (!is.numeric(value) || length(value) != 1L) {
      stop_arg("`loglik` must return a single number; during the search for the mode it ",
               "returned ", describe(value), ".")
    }
    # optim() minimises and treats a non-finite value as a point to step back from.
    value <- value - sum(beta * (S %*% beta)) / (2 * scale)
    if (is.finite(value)) -value else Inf
  }
  gr <- if (!is.null(grad)) {
    function(beta) {
      g <- grad(beta)
      if (!is_num(g) || length(g) != length(beta)) {
        stop_arg("`grad` must return a numeric vector of length ", length(beta),
                 " (the number of coefficients), not ", describe(g), ".")
      }
      drop(S %*% beta) / scale - as.vector(g)
    }
  }
  list(fn = fn, gr = gr)
}

# The mode of a log posterior written in R by BFGS from `init`, and V from
# optimHess() there.
optim_mode <- function(init, obj, maxit = 1000L) {
  if (!is.finite(obj$fn(init))) {
    stop_arg("The log posterior is not finite at `init`, where the search for the mode ",
             "starts; choose another `init`, or give `mode` and `V`.")
  }
  # optim()'s own failures (a non-finite value or difference) are worded for
  # optim's callers; errors from `loglik` itself pass through as they are.
  fit <- tryCatch(
    stats::optim(init, obj$fn, obj$gr, method = "BFGS",
                 control = list(maxit = maxit, reltol = 1e-10)),
    error = function(e) {
      call <- conditionCall(e)
      if (!is.call(call) || !identical(call[[1L]], quote(stats::optim))) stop(e)
      stop_arg("The search for the posterior mode with optim() (BFGS) failed: ",
               conditionMessage(e), ". Give `mode` and `V`, or another `init`.")
    })
  if (fit$convergence != 0L) {
    stop_arg("The search for the posterior mode with optim() (BFGS) did not converge ",
             "(convergence code ", fit$convergence,
             if (fit$convergence == 1L) sprintf(": %d iterations reached", maxit),
             "). Give `mode` and `V`, or another `init`.")
  }
  list(mode = fit$par, V = optim_covariance(fit$par, obj, "at the mode found by optim()"))
}

# The inverse of the Hessian of minus the log posterior, by optimHess().
optim_covariance <- function(beta, obj, where = "at `mode`") {
  H <- stats::optimHess(beta, obj$fn, obj$gr)
  H <- (H + t(H)) / 2
  R <- if (all(is.finite(H))) safe_chol(H)
  if (is.null(R)) stop_not_concave(where)
  chol2inv(R)
}
