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
#' Without a proposal of your own, [mh_sample()] and [mh_sample_loglik()]
#' find the posterior mode and the covariance at it themselves.
#'
#' All samplers return an object of class `"morvane_mh"` and can run several
#' chains at once on several cores or a cluster, with reproducible,
#' independent random-number streams, a progress bar, and draws kept when a
#' run is interrupted. What works on a result:
#' * [print()][print.morvane_mh], [summary()][summary.morvane_mh] (with
#'   R-hat, bulk and tail effective sample sizes) and [warn_poor_mixing()],
#'   whose checks the samplers make after every run;
#' * [as.matrix()][as.matrix.morvane_mh], [as.array()][as.array.morvane_mh],
#'   `coda::as.mcmc()` and posterior's
#'   [as_draws_array()][as_draws.morvane_mh] and its kin;
#' * [plot()][plot.morvane_mh] (traces and densities) and, for [mh_gam()]
#'   results, [plot_smooth()] and [smooth_posterior()];
#' * [coef()][coef.morvane_mh], [vcov()][vcov.morvane_mh], [nobs()][nobs.morvane_mh],
#'   [predict()][predict.morvane_mh] and rstantools'
#'   [posterior_linpred()][posterior_linpred.morvane_mh],
#'   [posterior_epred()][posterior_epred.morvane_mh],
#'   [posterior_predict()][posterior_predict.morvane_mh] and
#'   [log_lik()][log_lik.morvane_mh], whose matrix `loo::loo()` takes.
#'
#' @keywords internal
#' @useDynLib morvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
