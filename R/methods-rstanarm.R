#' Methods with rstanarm's conventions
#'
#' The methods that an rstanarm user calls on a `stanreg` fit, for the
#' results of [mh_sample()] and [mh_gam()] (and every other result that holds
#' its model), with rstanarm's argument names, defaults, shapes and
#' dimnames. Draws of an auxiliary parameter that the chain sampled (sigma,
#' the gamma shape or the negative binomial theta, named by `x$aux`) are
#' included where rstanarm includes sigma, and enter the predictive
#' quantities draw by draw.
#'
#' * `posterior_interval()`: central posterior intervals, a parameters x 2
#'   matrix with columns such as `"5%"` and `"95%"` (`prob = 0.9` by
#'   default, as in rstanarm). `confint()` gives the same posterior
#'   quantiles with [stats::confint()]'s `level = 0.95` and column names
#'   (`"2.5 %"`, `"97.5 %"`), not a normal approximation.
#' * `predictive_interval()`: central intervals of the `posterior_predict()`
#'   draws, an observations x 2 matrix. `predictive_error()`: the draws of
#'   `y - yrep`, draws x observations, with `y` the fit's response on the
#'   scale `posterior_predict()` returns (numbers of successes for the
#'   binomial).
#' * `pp_check()`: a graphical posterior predictive check, bayesplot's
#'   `ppc_<plotfun>(y, yrep, ...)` with `nreps` replicated data sets (by
#'   default 50 for the plots that draw each one and all the draws for the
#'   others, as rstanarm).
#' * `loo()` and `waic()`: the loo package's estimates from the pointwise
#'   log-likelihood ([log_lik.morvane_mh()]), `loo()` with the relative
#'   efficiencies of the chains (observations of weight 0 left out). Both
#'   go through loo's function interface, one observation at a time, so
#'   they never hold the draws x observations matrix. They stop for a fit
#'   whose weights multiply each observation's log-likelihood (weights
#'   other than 0 and 1 of an [mh_glm()] fit other than a binomial one
#'   with a proportion response, of a poisson or negative binomial fit, or
#'   of a fit that sampled the gaussian sigma or Gamma shape): the terms
#'   \eqn{w_i \log f(y_i)}{w_i log f(y_i)} are then not predictive
#'   densities of the observations, and rstanarm refuses `loo()` for such
#'   fits too.
#' * `bayes_R2()`: Gelman, Goodrich, Gabry and Vehtari's (2019, The American
#'   Statistician 73, 307-309) R-squared, one value per draw:
#'   \eqn{V_\mu/(V_\mu + V_r)}{V_mu / (V_mu + V_r)}, with
#'   \eqn{V_\mu}{V_mu} the variance of the draw's fitted means over the
#'   observations and \eqn{V_r}{V_r} the draw's expected residual variance,
#'   as rstanarm computes it: \eqn{\sigma^2}{sigma^2} for the gaussian
#'   (whatever the weights), and for the binomial the mean of
#'   \eqn{n_i\mu_i(1-\mu_i)}{n_i mu_i (1 - mu_i)} with the means in counts
#'   of successes out of the \eqn{n_i}{n_i} trials. rstanarm stops for the
#'   other families; here they take the mean of their variance functions in
#'   the same way (\eqn{\mu}{mu} for the poisson,
#'   \eqn{\mu + \mu^2/\theta}{mu + mu^2 / theta} for the negative
#'   binomial, \eqn{\phi\mu^2}{phi mu^2} for the Gamma). `loo_R2()`: one
#'   minus the ratio of the variance of the leave-one-out residuals
#'   \eqn{y - E_{loo}(\mu)}{y - E_loo(mu)} (PSIS) to that of the response
#'   (on the same scale), its uncertainty from the Bayesian bootstrap, one
#'   value per draw, clipped to \eqn{[-1, 1]}{[-1, 1]}. As in rstanarm, the
#'   bootstrap's weights come from a stream of their own, so that a fit
#'   always gives the same values and the caller's random numbers are left
#'   alone. As in brms, `summary = FALSE` gives them as a draws x 1 matrix
#'   (column `"R2"`) and `summary = TRUE` as a one-row matrix of the
#'   `Estimate` (mean, or with `robust = TRUE` median), `Est.Error` (sd, or
#'   MAD) and the quantiles at `probs`; by default (`NULL`), the vector.
#' * `neff_ratio()` and `rhat()`: per parameter, the bulk effective sample
#'   size divided by the number of draws and the rank-normalised split
#'   R-hat, from the posterior package.
#' * `fitted()`: the mean of each observation at the posterior medians of
#'   the coefficients, \eqn{g^{-1}(X\tilde\beta + \mathrm{offset})}{g^-1(X median(beta) + offset)},
#'   and `residuals()`: `y - fitted(object)` on the scale of the fit's
#'   response (proportions for the binomial), as in rstanarm.
#' * `sigma()`: for the gaussian and Gamma families the posterior median of
#'   \eqn{\sqrt{\mathrm{scale}}}{sqrt(scale)} (sigma itself for the
#'   gaussian), the fixed value when it was not sampled; 1 for the other
#'   families, as in rstanarm.
#' * `family()`: the R family object of the model (for the negative binomial
#'   `MASS::negative.binomial()` at the fixed theta or the posterior median).
#' * `as.data.frame()`: the draws, one column per parameter.
#'
#' The generics of `posterior_interval()`, `predictive_interval()`,
#' `predictive_error()`, `bayes_R2()` and `loo_R2()` belong to rstantools,
#' those of `pp_check()`, `neff_ratio()` and `rhat()` to bayesplot and those
#' of `loo()` and `waic()` to loo: call them through those packages (or
#' after attaching one that re-exports them, such as rstanarm).
#'
#' @param object,x An object of class `"morvane_mh"`.
#' @param prob Probability mass of the central intervals.
#' @param type Only `"central"` intervals are available.
#' @param pars,regex_pars Parameters to keep: names or term labels, and
#'   regular expressions matched against the names (see
#'   [summary.morvane_mh()]); `NULL` keeps all.
#' @param parm,level For `confint()`: parameters (names or positions) and
#'   the probability mass of the intervals.
#' @param newdata,draws,offset,weights,seed As for
#'   [posterior_predict.morvane_mh()].
#' @param y For `predictive_error()` with `newdata`: the observed responses
#'   of its rows, on the scale of `posterior_predict()` (numbers of successes
#'   for the binomial). For an [mh_gam()] result they may instead be taken
#'   from `newdata` by the formula's response.
#' @param plotfun Name of a bayesplot `ppc_` function, with or without the
#'   prefix (`"dens_overlay"`, `"hist"`, `"stat"`, `"intervals"`, ...).
#' @param nreps Number of replicated data sets for `pp_check()`; `NULL`
#'   chooses as rstanarm does.
#' @param r_eff For `loo()`: relative efficiencies, computed from the chains
#'   when `NULL`.
#' @param cores For `loo()`: cores passed on to [loo::loo()].
#' @param summary,robust,probs For `loo_R2()`: the form of the result (see
#'   "Details"), whether the summary uses the median and MAD rather than the
#'   mean and sd, and the probabilities of its quantiles.
#' @param row.names,optional Not used.
#' @param ... Passed on to the bayesplot function in `pp_check()` and to the
#'   loo package's functions in `loo()` and `waic()`; otherwise not used.
#' @return `posterior_interval()`, `confint()`, `predictive_interval()`:
#'   matrices with two columns; `predictive_error()`: draws x observations;
#'   `pp_check()`: a ggplot object; `loo()`, `waic()`: the loo package's
#'   objects; `bayes_R2()`, `loo_R2()`: vectors with one value per draw;
#'   `neff_ratio()`, `rhat()`: named vectors; `fitted()`, `residuals()`:
#'   vectors with one value per observation; `sigma()`: a number;
#'   `family()`: a family object; `as.data.frame()`: a data frame.
#' @examples
#' set.seed(7)
#' X <- cbind("(Intercept)" = 1, x = rnorm(60))
#' y <- rpois(60, exp(X %*% c(0.5, 0.3)))
#' fit <- mh_sample(X, y, "poisson", n_draws = 500, chains = 2)
#' confint(fit)
#' head(fitted(fit))
#' if (requireNamespace("rstantools", quietly = TRUE)) {
#'   rstantools::posterior_interval(fit)
#'   head(rstantools::predictive_interval(fit, draws = 100))
#'   summary(rstantools::bayes_R2(fit))
#' }
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' if (requireNamespace("bayesplot", quietly = TRUE)) bayesplot::pp_check(fit)
#' @name morvane-rstanarm-methods
NULL

#' @rdname morvane-rstanarm-methods
#' @exportS3Method rstantools::posterior_interval
posterior_interval.morvane_mh <- function(object, prob = 0.9, type = "central", pars = NULL,
                                          regex_pars = NULL, ...) {
  check_interval_type(type)
  prob <- check_prob(prob, "prob")
  cols <- select_pars(object, pars, regex_pars)
  probs <- c((1 - prob) / 2, (1 + prob) / 2)
  quantile_table(object$draws[, cols, drop = FALSE], probs, paste0(100 * probs, "%"))
}

#' @rdname morvane-rstanarm-methods
#' @importFrom stats confint
#' @export
confint.morvane_mh <- function(object, parm = NULL, level = 0.95, ...) {
  level <- check_prob(level, "level")
  cols <- select_pars(object, parm)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  labels <- paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3), "%")
  quantile_table(object$draws[, cols, drop = FALSE], probs, labels)
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method rstantools::predictive_interval
predictive_interval.morvane_mh <- function(object, prob = 0.9, newdata = NULL, draws = NULL,
                                           seed = NULL, offset = NULL, weights = NULL, ...) {
  prob <- check_prob(prob, "prob")
  yrep <- posterior_predict.morvane_mh(object, newdata = newdata, draws = draws,
                                       offset = offset, weights = weights, seed = seed)
  probs <- c((1 - prob) / 2, (1 + prob) / 2)
  quantile_table(yrep, probs, paste0(100 * probs, "%"))
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method rstantools::predictive_error
predictive_error.morvane_mh <- function(object, newdata = NULL, draws = NULL, seed = NULL,
                                        offset = NULL, weights = NULL, y = NULL, ...) {
  if (is.null(newdata)) {
    if (!is.null(y)) stop_arg("`y` applies to `newdata`; the fit's own response is used without it.")
    y <- observed_response(object)
  } else {
    resp <- newdata_response(object, newdata, y)
    y <- resp$y
    if (is.null(weights)) weights <- resp$weights
  }
  yrep <- posterior_predict.morvane_mh(object, newdata = newdata, draws = draws,
                                       offset = offset, weights = weights, seed = seed)
  if (length(y) != ncol(yrep)) {
    stop_arg("`y` must have ", ncol(yrep), " values (one per row of `newdata`), not ",
             length(y), ".")
  }
  out <- -sweep(yrep, 2L, y)
  dimnames(out) <- dimnames(yrep)
  out
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method bayesplot::pp_check
pp_check.morvane_mh <- function(object, plotfun = "dens_overlay", nreps = NULL, seed = NULL,
                                ...) {
  if (!requireNamespace("bayesplot", quietly = TRUE)) {
    stop_arg("pp_check() needs the bayesplot package.")
  }
  if (!is.character(plotfun) || length(plotfun) != 1L || is.na(plotfun)) {
    stop_arg("`plotfun` must be the name of a bayesplot ppc_ function, not ",
             describe(plotfun), ".")
  }
  name <- if (startsWith(plotfun, "ppc_")) plotfun else paste0("ppc_", plotfun)
  fun <- get0(name, envir = asNamespace("bayesplot"), mode = "function")
  if (is.null(fun)) {
    stop_arg("`plotfun` \"", plotfun, "\" is not a function of bayesplot: ",
             "bayesplot::", name, "() does not exist.")
  }
  S <- nrow(object$draws)
  # As rstanarm: the plots that draw every replicated data set show a
  # readable number of them, the summaries (stat, intervals, ...) use all.
  overlays <- c("ppc_dens_overlay", "ppc_ecdf_overlay")
  separate <- c("ppc_hist", "ppc_dens", "ppc_freqpoly", "ppc_boxplot", "ppc_error_hist",
                "ppc_error_scatter", "ppc_scatter")
  if (is.null(nreps)) {
    nreps <- if (name %in% overlays) 50L else if (name %in% separate) 8L else NA
  }
  draws <- if (is.na(nreps)) NULL else min(check_positive_count(nreps, "nreps"), S)
  if (!is.null(seed)) set.seed(seed)
  yrep <- posterior_predict.morvane_mh(object, draws = draws)
  y <- observed_response(object)
  keep <- model_of(object)$weights != 0
  fun(y[keep], yrep[, keep, drop = FALSE], ...)
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method loo::loo
loo.morvane_mh <- function(x, ..., r_eff = NULL, cores = getOption("mc.cores", 1)) {
  if (!requireNamespace("loo", quietly = TRUE)) stop_arg("loo() needs the loo package.")
  refuse_weighted_loo(x, "loo()")
  f <- log_lik_function(x)
  # loo's function form: one observation's log-likelihood at a time, so that
  # no draws x observations matrix is ever held.
  if (is.null(r_eff)) r_eff <- chunked_relative_eff(x, f, cores)
  loo::loo(f$llfun, data = f$data, draws = f$draws, r_eff = r_eff, cores = cores, ...)
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method loo::waic
waic.morvane_mh <- function(x, ...) {
  if (!requireNamespace("loo", quietly = TRUE)) stop_arg("waic() needs the loo package.")
  refuse_weighted_loo(x, "waic()")
  f <- log_lik_function(x)
  loo::waic(f$llfun, data = f$data, draws = f$draws, ...)
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method rstantools::bayes_R2
bayes_R2.morvane_mh <- function(object, ...) {
  m <- model_of(object)
  refuse_mgcv_r2(m, "bayes_R2()")
  keep <- m$weights != 0
  rows <- prediction_rows(object, NULL, NULL, NULL, NULL)
  X <- rows$X
  off <- rows$offset
  if (!all(keep)) {
    X <- X[keep, , drop = FALSE]
    off <- off[keep]
  }
  if (!is.double(X)) storage.mode(X) <- "double"
  rec <- builtin_family(m$family)
  st <- draw_scale_theta(object)
  theta <- st$theta
  theta[is.na(theta)] <- 1
  units <- if (rec$trials) m$weights[keep] else rep(1, sum(keep))
  # the variance of the fitted means and the residual variance of each draw,
  # in one compiled pass that makes the means a block at a time
  v <- r2_moments_cpp(coef_draws(object), X, off, as.double(units), rec$code,
                      as.double(st$scale), as.double(theta))
  v[, 1L] / (v[, 1L] + v[, 2L])
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method rstantools::loo_R2
loo_R2.morvane_mh <- function(object, ..., summary = NULL, robust = FALSE,
                              probs = c(0.025, 0.975)) {
  if (!requireNamespace("loo", quietly = TRUE)) stop_arg("loo_R2() needs the loo package.")
  if (!is.null(summary) && !single_logical(summary)) {
    stop_arg("`summary` must be TRUE, FALSE or NULL, not ", describe(summary), ".")
  }
  if (!single_logical(robust)) {
    stop_arg("`robust` must be TRUE or FALSE, not ", describe(robust), ".")
  }
  if (!is_num(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    stop_arg("`probs` must be probabilities, not ", describe(probs), ".")
  }
  r <- r2_inputs(object)
  ll <- pointwise_log_lik(object)
  r_eff <- loo::relative_eff(exp(ll), chain_id = object$chain)
  psis <- suppressWarnings(loo::psis(-ll, r_eff = r_eff))
  mu_loo <- loo::E_loo(r$mu, psis, type = "mean", log_ratios = -ll)$value
  err <- r$y - mu_loo
  n <- length(r$y)
  # Bayesian bootstrap: Dirichlet(1, ..., 1) weights over the observations.
  S <- nrow(r$mu)
  g <- with_own_stream(bootstrap_seed, matrix(stats::rexp(S * n), S, n))
  g <- g / rowSums(g)
  wvar <- function(v) (drop(g %*% v^2) - drop(g %*% v)^2) * n / (n - 1)
  out <- pmin(pmax(1 - wvar(err) / wvar(r$y), -1), 1)
  if (is.null(summary)) return(out)
  if (!summary) return(matrix(out, ncol = 1L, dimnames = list(NULL, "R2")))
  q <- stats::quantile(out, probs, names = FALSE)
  est <- if (robust) c(stats::median(out), stats::mad(out)) else c(mean(out), stats::sd(out))
  matrix(c(est, q), nrow = 1L,
         dimnames = list("R2", c("Estimate", "Est.Error", paste0("Q", probs * 100))))
}

single_logical <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

# The seed of the Bayesian bootstrap's own stream.
bootstrap_seed <- 20181L

# `expr` evaluated with the generator set from `seed`, the caller's state
# (or its absence) put back afterwards.
with_own_stream <- function(seed, expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = globalenv())
  # The saved state holds the generator's kinds too.
  on.exit(if (had) restore_seed(saved) else rm(".Random.seed", envir = globalenv()))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  expr
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method bayesplot::neff_ratio
neff_ratio.morvane_mh <- function(object, pars = NULL, regex_pars = NULL, ...) {
  need_posterior("neff_ratio()")
  a <- as.array.morvane_mh(object, pars = pars, regex_pars = regex_pars)
  total <- dim(a)[1L] * dim(a)[2L]
  apply(a, 3L, function(v) constant_na(v, posterior::ess_bulk(v) / total))
}

#' @rdname morvane-rstanarm-methods
#' @exportS3Method bayesplot::rhat
rhat.morvane_mh <- function(object, pars = NULL, regex_pars = NULL, ...) {
  need_posterior("rhat()")
  a <- as.array.morvane_mh(object, pars = pars, regex_pars = regex_pars)
  apply(a, 3L, function(v) constant_na(v, posterior::rhat(v)))
}

#' @rdname morvane-rstanarm-methods
#' @importFrom stats fitted
#' @export
fitted.morvane_mh <- function(object, ...) {
  m <- model_of(object)
  beta <- apply(coef_draws(object), 2L, stats::median)
  # Each row's sum in column order, the same double for a dense X and a
  # sparse one.
  eta <- exact_rows_product_cpp(m$X, beta) + m$offset
  mu <- inverse_link(eta, m$family)
  names(mu) <- rownames(m$X)
  mu
}

#' @rdname morvane-rstanarm-methods
#' @importFrom stats residuals
#' @export
residuals.morvane_mh <- function(object, ...) {
  m <- model_of(object)
  r <- as.numeric(m$y) - fitted.morvane_mh(object)
  names(r) <- rownames(m$X)
  r
}

#' @rdname morvane-rstanarm-methods
#' @importFrom stats sigma
#' @export
sigma.morvane_mh <- function(object, ...) {
  m <- model_of(object)
  # Only the families whose auxiliary parameter sets the scale have one.
  if (is.null(builtin_family(m$family)$aux$scale)) return(1)
  stats::median(sqrt(draw_scale_theta(object)$scale))
}

#' @rdname morvane-rstanarm-methods
#' @importFrom stats family
#' @export
family.morvane_mh <- function(object, ...) {
  if (!is.null(object$glm$family)) return(object$glm$family)
  if (!is.null(object$gam$family)) return(object$gam$family)
  m <- model_of(object)
  rec <- builtin_family(m$family)
  # mgcv's families hold their parameter vector fixed.
  if (isTRUE(rec$extended)) return(rec$r_object(m$theta))
  rec$r_object(stats::median(draw_scale_theta(object)$theta))
}

#' @rdname morvane-rstanarm-methods
#' @export
as.data.frame.morvane_mh <- function(x, row.names = NULL, optional = FALSE, pars = NULL,
                                     regex_pars = NULL, ...) {
  cols <- select_pars(x, pars, regex_pars)
  as.data.frame(x$draws[, cols, drop = FALSE], optional = TRUE)
}

check_interval_type <- function(type) {
  if (!identical(type, "central")) {
    stop_arg("`type` must be \"central\"; other intervals are not available.")
  }
}

check_prob <- function(prob, name) {
  if (!is_num(prob) || length(prob) != 1L || !is.finite(prob) || prob <= 0 || prob >= 1) {
    stop_arg("`", name, "` must be a single number strictly between 0 and 1, not ",
             describe_value(prob), ".")
  }
  as.double(prob)
}

check_positive_count <- function(x, name) check_count(x, name, 1L)

quantile_table <- function(d, probs, labels) {
  q <- apply(d, 2L, stats::quantile, probs = probs, names = FALSE, na.rm = TRUE)
  q <- t(matrix(q, nrow = length(probs)))
  dimnames(q) <- list(colnames(d), labels)
  q
}

need_posterior <- function(what) {
  if (!requireNamespace("posterior", quietly = TRUE)) {
    stop_arg(what, " needs the posterior package.")
  }
}

# Diagnostics of a constant column (a coefficient mgcv fixed at zero) are
# undefined; posterior returns NA for them already, with a warning.
constant_na <- function(v, value) {
  if (all(v == v[1L])) NA_real_ else value
}

# The fit's response on the scale that posterior_predict() simulates:
# numbers of successes for the binomial, the response itself otherwise.
observed_response <- function(object) {
  m <- model_of(object)
  y <- as.numeric(m$y)
  if (builtin_family(m$family)$trials) y <- round(y * m$weights, 8)
  y
}

# The response of the rows of `newdata` for predictive_error() and
# log_lik(): `y` as
# given, or for an mh_gam() result (or one that keeps its formula) the
# formula's response evaluated in the data frame. A two-column binomial
# response gives the successes and the trials.
newdata_response <- function(object, newdata, y) {
  if (!is.null(y)) {
    if (!is_num(y) || !all_finite(y)) {
      stop_arg("`y` must be numeric and finite, not ", describe(y), ".")
    }
    return(list(y = as.numeric(y), weights = NULL))
  }
  f <- if (!is.null(object$glm$formula)) object$glm$formula else object$gam$formula
  if (is.null(f) || !is.data.frame(newdata) || length(f) < 3L) {
    stop_arg("With `newdata`, give the observed responses of its rows as `y`.")
  }
  resp <- tryCatch(eval(f[[2L]], newdata, environment(f)), error = function(e) {
    stop_arg("The response could not be found in `newdata` (",
             conditionMessage(e), "); give it as `y`.")
  })
  if (is.matrix(resp) && ncol(resp) == 2L && builtin_family(model_of(object)$family)$trials) {
    return(list(y = as.numeric(resp[, 1L]), weights = as.numeric(rowSums(resp))))
  }
  if (is.factor(resp)) resp <- as.numeric(resp != levels(resp)[1L])
  list(y = as.numeric(resp), weights = NULL)
}

# The pointwise log-likelihood that loo and waic use: the observations of
# weight 0 are outside the model and are left out.
pointwise_log_lik <- function(x) {
  ll <- log_lik.morvane_mh(x)
  keep <- model_of(x)$weights != 0
  if (all(keep)) ll else ll[, keep, drop = FALSE]
}

# The same log-likelihood in loo's function form: llfun(data_i, draws) gives
# the draws' log-likelihoods of the one observation in data_i.
log_lik_function <- function(x) {
  m <- model_of(x)
  keep <- which(m$weights != 0)
  X <- m$X
  if (!is_sparse_matrix(X) && !is.double(X)) storage.mode(X) <- "double"
  B <- coef_draws(x)
  # What every observation shares is made once: loo calls llfun once per
  # observation.
  rec <- builtin_family(m$family)
  if (isTRUE(rec$extended)) {
    llfun <- function(data_i, draws, ...) {
      i <- data_i$row
      drop(log_lik_rows(x, draws, X[i, , drop = FALSE], m$offset[i], m$y[i], m$weights[i]))
    }
    return(list(llfun = llfun, data = data.frame(row = keep), draws = B))
  }
  st <- draw_scale_theta(x)
  scale <- as.double(st$scale)
  theta <- as.double(st$theta)
  theta[is.na(theta)] <- 1
  multiply <- multiplied_weights(x)
  y <- as.double(m$y)
  w <- as.double(m$weights)
  off <- as.double(m$offset)
  bt <- if (rec$trials) binomial_terms(y, w)
  none <- numeric()
  llfun <- function(data_i, draws, ...) {
    i <- data_i$row
    Xi <- X[i, , drop = FALSE]
    if (is_sparse_matrix(Xi)) Xi <- as.matrix(Xi)
    drop(pointwise_log_lik_cpp(draws, Xi, off[i], y[i], w[i], rec$code,
                               scale, theta, multiply,
                               if (rec$trials) bt$succ[i] else none,
                               if (rec$trials) bt$fail[i] else none,
                               if (rec$trials) bt$lconst[i] else none))
  }
  list(llfun = llfun, data = data.frame(row = keep), draws = B)
}

# The relative efficiencies of exp(log_lik) per observation, as
# loo::relative_eff() gives them for the whole matrix: computed in one
# compiled pass over blocks of observations when the chains are stored one
# after another with equal lengths (an observation whose sequence needs
# many lags is left to loo), and by loo otherwise, from blocks of
# observations that keep the draws x observations working set small.
chunked_relative_eff <- function(x, f, cores, block = 256L) {
  rows <- f$data$row
  m <- model_of(x)
  X <- m$X
  if (!is_sparse_matrix(X) && !is.double(X)) storage.mode(X) <- "double"
  # loo's values for the observations `at` (positions in `rows`), a block at
  # a time.
  by_loo <- function(out, at) {
    starts <- if (length(at)) seq(1L, length(at), by = block) else integer()
    for (first in starts) {
      k <- at[first:min(length(at), first + block - 1L)]
      i <- rows[k]
      ll <- log_lik_rows(x, f$draws, X[i, , drop = FALSE], m$offset[i], m$y[i], m$weights[i])
      out[k] <- loo::relative_eff(exp(ll), chain_id = x$chain, cores = cores)
    }
    out
  }
  k <- max(x$chain)
  n_iter <- length(x$chain) %/% k
  if (n_iter >= 2L && identical(as.integer(x$chain), rep(seq_len(k), each = n_iter))) {
    out <- log_lik_rows(x, f$draws, X[rows, , drop = FALSE], m$offset[rows], m$y[rows],
                        m$weights[rows], relative_eff = k)
    return(by_loo(out, which(is.nan(out))))
  }
  by_loo(numeric(length(rows)), seq_along(rows))
}

# With weights that multiply the log densities, the pointwise terms
# w_i log f(y_i) are not log predictive densities of single observations,
# so PSIS-LOO and WAIC of them estimate nothing; rstanarm refuses them too.
loglik_weights <- function(x) {
  m <- model_of(x)
  if (!is.null(x$glm$loglik_weights)) return(x$glm$loglik_weights)
  rec <- builtin_family(m$family)
  # The binomial's weights are its trials; the gaussian's and Gamma's divide
  # a fixed dispersion, which leaves a density of each observation.
  if (rec$trials || (!rec$counts && !multiplied_weights(x))) return(NULL)
  m$weights
}

refuse_weighted_loo <- function(x, what) {
  w <- loglik_weights(x)
  if (is.null(w) || all(w == 0 | w == 1)) return(invisible())
  stop_arg(what, " is not available for a fit whose weights multiply the ",
           "log-likelihood (weights other than 0 and 1): the pointwise terms ",
           "w_i log f(y_i) that it sampled are not predictive densities of the ",
           "observations, so their PSIS-LOO or WAIC estimate nothing (rstanarm refuses ",
           "them too). log_lik() still gives those terms.")
}

# The fitted means, the response and the model's residual variance per draw
# for the R-squared of the fit's observations (weight 0 left out). As in
# rstanarm, a binomial model is measured in counts of successes, its
# residual variance the mean of trials x mu (1 - mu), and the gaussian's is
# sigma^2 whatever the weights; the other families take the mean of their
# variance functions the same way (mu, mu + mu^2 / theta, scale x mu^2).
r2_inputs <- function(object) {
  m <- model_of(object)
  refuse_mgcv_r2(m, "The R-squared")
  keep <- m$weights != 0
  mu <- predict.morvane_mh(object, type = "response")
  if (!all(keep)) mu <- mu[, keep, drop = FALSE]
  y <- as.numeric(m$y)[keep]
  w <- m$weights[keep]
  st <- draw_scale_theta(object)
  rec <- builtin_family(m$family)
  var_res <- rec$variance(mu, rep(w, each = nrow(mu)), st$scale, st$theta)
  if (rec$trials) {
    mu <- mu * rep(w, each = nrow(mu))
    y <- y * w
  }
  list(mu = mu, y = y, var_res = var_res)
}

# The R-squared methods take the residual variance from the built-in
# families' variance functions, which mgcv's families with parameters
# (R/families-mgcv.R) do not share.
refuse_mgcv_r2 <- function(m, what) {
  if (extended_family(m$family)) {
    stop_arg(what, " is not defined here for family \"", m$family, "\" (one of mgcv's ",
             "families with parameters): its residual variance is not one of the built-in ",
             "families'.")
  }
}
