# emmeans support: recover_data() and emm_basis() methods for the results
# of mh_glm() and mh_gam(), registered with emmeans when it is loaded. The
# reference grid's estimates are the posterior medians of the
# coefficients, and `post.beta` carries every draw, so that emmeans
# summarises each estimated marginal mean by its posterior (medians and
# HPD intervals), as it does for rstanarm's fits.

#' emmeans support
#'
#' Methods that let `emmeans::emmeans()` and `emmeans::ref_grid()` take a
#' result of [mh_glm()] or [mh_gam()]: the reference grid's estimates are the
#' posterior medians of the coefficients and every draw goes with them, so
#' that emmeans summarises each marginal mean, contrast or trend by its
#' posterior (medians and HPD intervals), as it does for rstanarm's fits;
#' `type = "response"` back-transforms through the family's link. A result
#' of [mh_sample()] has no formula to build a grid from.
#'
#' @param object A result of [mh_glm()] or [mh_gam()].
#' @param data,trms,xlev,grid,... As emmeans passes them.
#' @return What emmeans expects of these methods: the data of the model, and
#'   the linear functions, estimates, covariance and draws of the grid.
#' @examples
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   set.seed(2)
#'   fit <- mh_glm(count ~ spray, family = poisson, data = InsectSprays,
#'                 n_draws = 500, chains = 2)
#'   emmeans::emmeans(fit, ~ spray, type = "response")
#' }
#' @name morvane-emmeans
#' @exportS3Method emmeans::recover_data
recover_data.morvane_mh <- function(object, data = NULL, ...) {
  if (!is.null(object$gam)) return(emmeans::.recover_data(object$gam, data = data, ...))
  if (!inherits(object, "morvane_glm")) {
    # emmeans reports a recover_data() that returns a message as its error.
    return(paste("emmeans needs a model given by a formula: a result of mh_glm() or",
                 "mh_gam(), not of mh_sample()."))
  }
  glm <- object$glm
  fcall <- object$call
  emmeans::recover_data(fcall, stats::delete.response(glm$terms), glm$na.action,
                        data = if (is.null(data)) glm$data else data,
                        frame = object$model_frame, ...)
}

#' @rdname morvane-emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.morvane_mh <- function(object, trms, xlev, grid, ...) {
  B <- coef_draws(object)
  if (!is.null(object$gam)) {
    X <- stats::predict(object$gam, newdata = grid, type = "lpmatrix")
  } else {
    mf <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
    X <- stats::model.matrix(trms, mf, contrasts.arg = object$glm$contrasts)
  }
  X <- X[, colnames(B), drop = FALSE]
  misc <- emmeans::.std.link.labels(stats::family(object), list())
  list(X = X, bhat = apply(B, 2L, stats::median), nbasis = matrix(NA),
       V = stats::cov(B), dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc,
       post.beta = unname(B))
}
