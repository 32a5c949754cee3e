#' morvane: Metropolis-Hastings sampling of penalised generalised linear models
#'
#' Draws the coefficients of a penalised regression model from its posterior
#' with a Metropolis-Hastings chain that mixes a multivariate-t independence
#' proposal with an optional Gaussian random walk. The chain runs in compiled
#' code and takes every random number from R's generator, so `set.seed()`
#' fixes a run.
#'
#' The main entry points are
#' * [mh_gam()], which samples the coefficients of a fitted `mgcv::gam` model;
#' * [mh_sample()], for a model matrix and penalty of your own with one of the
#'   built-in families (`"gaussian"`, `"poisson"`, `"binomial"`, `"gamma"`,
#'   `"nb"`);
#' * [mh_sample_loglik()], for a log-likelihood written as an R function;
#' * [family_loglik()], the log-likelihood and gradient of a built-in family.
#'
#' All samplers return an object of class `"morvane_mh"`
#' (see [summary.morvane_mh()]) and can run several chains at once on several
#' cores with reproducible, independent random-number streams.
#'
#' @keywords internal
#' @useDynLib morvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
