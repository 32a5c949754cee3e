#' Sample the coefficients of a fitted mgcv model
#'
#' `mh_gam()` draws the coefficients of a model fitted by [mgcv::gam()] (or
#' `mgcv::bam()`) from their posterior given the estimated smoothing
#' parameters, with the chain of [mh_sample()]. `mh_gam_inputs()` returns
#' what it hands to that chain, for inspection or for calling
#' [mh_sample()] yourself.
#'
#' The pieces are taken from the fit as follows:
#' * the model matrix from `predict(object, type = "lpmatrix")` and the
#'   offset from `object$offset`;
#' * the response `object$y` and the prior weights `object$prior.weights`
#'   (for a binomial fit the proportions and the numbers of trials);
#' * the total penalty \eqn{S_\lambda = \sum_j \lambda_j S_j}{S = sum_j sp_j S_j}
#'   over every penalty matrix of every smooth (several for tensor products
#'   and `select = TRUE`) and of `paraPen` terms, each embedded at the
#'   coefficients it penalises, with the smoothing parameters `object$full.sp`
#'   (or `object$sp`), which include linked and fixed ones;
#' * the scale `object$sig2`, the estimated or known dispersion;
#' * the proposal centre `coef(object)` and covariance `object$Vp`, the
#'   Bayesian posterior covariance.
#'
#' mgcv estimates \eqn{\beta}{beta} by minimising the penalised deviance
#' \eqn{D(\beta) + \beta^\top S_\lambda \beta}{D(beta) + beta' S beta}, and
#' \eqn{D(\beta) = 2\phi\{\ell_{sat} - \ell(\beta)\}}{D(beta) = 2 phi (l_sat - l(beta))}
#' with the dispersion \eqn{\phi}{phi}, so the posterior behind `Vp` has log
#' density \eqn{\ell(\beta) - \beta^\top S_\lambda \beta / (2\phi)}{l(beta) - beta' S beta / (2 phi)}.
#' That is the sampler's target with `S` = \eqn{S_\lambda}{S} unchanged and
#' `scale` = \eqn{\phi}{phi}, since the built-in log-likelihoods divide every
#' term by `scale`.
#'
#' Supported families and links: `gaussian` (identity), `poisson` (log),
#' `binomial` (logit), `Gamma` (log) and the negative binomial of
#' [mgcv::nb()] or [mgcv::negbin()] (log), whose size \eqn{\theta}{theta} is
#' taken from the fit. Any other family or link is refused.
#'
#' @param object A fitted model of class `"gam"`.
#' @param start Starting coefficients (vector or one row per chain); `NULL`
#'   starts at `coef(object)`.
#' @inheritParams mh_sample
#' @return `mh_gam()` returns an object of class `"morvane_mh"` (see
#'   [mh_sample()]) whose columns are named as `coef(object)`.
#'   `mh_gam_inputs()` returns a list with `X`, `S`, `y`, `family`, `weights`,
#'   `offset`, `scale`, `theta` (`NULL` unless negative binomial), `mode` and
#'   `V`.
#' @examples
#' if (requireNamespace("mgcv", quietly = TRUE)) {
#'   fit <- mgcv::gam(count ~ spray, family = poisson, data = InsectSprays)
#'   set.seed(5)
#'   draws <- mh_gam(fit, n_draws = 500)
#'   summary(draws)
#' }
#' @export
mh_gam <- function(object, n_draws = 1000L, burnin = 200L, thin = 1L, df = 10,
                   rw_scale = 0.25, start = NULL, chains = 1L, cores = 1L, cl = NULL) {
  call <- match.call()
  inp <- mh_gam_inputs(object)
  if (is.null(start)) start <- inp$mode
  res <- mh_sample(inp$X, inp$y, inp$family, inp$mode, inp$V, S = inp$S,
                   weights = inp$weights, offset = inp$offset, scale = inp$scale,
                   theta = inp$theta, start = start, n_draws = n_draws, burnin = burnin,
                   thin = thin, df = df, rw_scale = rw_scale, chains = chains,
                   cores = cores, cl = cl)
  res$call <- call
  res$gam <- object
  res
}

#' @rdname mh_gam
#' @export
mh_gam_inputs <- function(object) {
  if (!inherits(object, "gam")) {
    stop_arg("`object` must be a model fitted by mgcv::gam() or mgcv::bam(), not ",
             describe(object), ".")
  }
  if (!requireNamespace("mgcv", quietly = TRUE)) {
    stop_arg("The mgcv package is needed to take the model matrix from `object`.")
  }
  fam <- gam_family(object$family)
  X <- stats::predict(object, type = "lpmatrix")
  attr(X, "model.offset") <- NULL
  mode <- stats::coef(object)
  p <- length(mode)
  if (ncol(X) != p) stop_arg("The model matrix of `object` does not match its coefficients.")
  offset <- object$offset
  if (is.null(offset)) offset <- rep(0, nrow(X))
  weights <- object$prior.weights
  if (is.null(weights)) weights <- rep(1, nrow(X))
  V <- object$Vp
  V <- (V + t(V)) / 2 # remove rounding asymmetry before the Cholesky factorisation
  dimnames(V) <- list(names(mode), names(mode))
  list(X = X, S = gam_penalty(object, p), y = as.numeric(object$y), family = fam$family,
       weights = as.numeric(weights), offset = as.numeric(offset),
       scale = gam_scale(object), theta = fam$theta, mode = mode, V = V)
}

gam_scale <- function(object) {
  scale <- if (!is.null(object$sig2)) object$sig2 else object[["scale"]]
  if (!is_num(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0) {
    stop_arg("`object` holds no positive scale estimate (`sig2`).")
  }
  as.numeric(scale)
}

# Maps a fit's family and link to one of the built-in families.
gam_family <- function(family) {
  name <- family$family
  link <- family$link
  supported <- paste("gaussian (identity link), poisson (log), binomial (logit),",
                     "Gamma (log) and the negative binomial of nb() or negbin() (log)")
  nb <- is.character(name) && grepl("^Negative Binomial", name)
  key <- paste(if (nb) "nb" else name, link)
  target <- switch(key,
    "gaussian identity" = "gaussian",
    "poisson log" = "poisson",
    "binomial logit" = "binomial",
    "Gamma log" = "gamma",
    "nb log" = "nb",
    NULL)
  if (is.null(target) || (nb && !is.function(family$getTheta))) {
    stop_arg("mh_gam() supports the families ", supported, "; this fit uses family ",
             name, " with link ", link, ".")
  }
  theta <- NULL
  if (target == "nb") {
    get_theta <- family$getTheta
    theta <- if ("trans" %in% names(formals(get_theta))) get_theta(TRUE) else get_theta()
    theta <- as.numeric(theta)
    if (length(theta) != 1L || !is.finite(theta) || theta <= 0) {
      stop_arg("The negative binomial fit does not hold a single estimated theta.")
    }
  }
  list(family = target, theta = theta)
}

# The total penalty: every penalty matrix times its smoothing parameter,
# embedded at the coefficients it acts on. Parametric (paraPen) penalties come
# first in mgcv's ordering of the smoothing parameters, then the smooths'.
gam_penalty <- function(object, p) {
  mats <- list()
  first <- integer()
  if (!is.null(object$paraPen)) {
    mats <- c(mats, object$paraPen$S)
    first <- c(first, as.integer(object$paraPen$off))
  }
  for (sm in object$smooth) {
    mats <- c(mats, sm$S)
    first <- c(first, rep(as.integer(sm$first.para), length(sm$S)))
  }
  sp <- if (!is.null(object$full.sp)) object$full.sp else object$sp
  if (length(sp) != length(mats)) {
    stop_arg("`object` has ", length(mats), " penalty matrices but ", length(sp),
             " smoothing parameters; its penalty cannot be rebuilt.")
  }
  S <- matrix(0, p, p)
  for (j in seq_along(mats)) {
    idx <- first[j] - 1L + seq_len(nrow(mats[[j]]))
    S[idx, idx] <- S[idx, idx] + sp[[j]] * mats[[j]]
  }
  (S + t(S)) / 2
}
