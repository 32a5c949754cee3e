#' Sample a penalised GLM with a built-in family
#'
#' Runs the Metropolis-Hastings chain on the posterior of the coefficients
#' `beta` of a penalised generalised linear model whose log density is
#' \deqn{\ell(\beta) - \beta^\top S \beta / (2\,\mathrm{scale}),}{loglik(beta) - beta' S beta / (2 scale),}
#' where \eqn{\ell}{loglik} is the weighted log-likelihood of `family` with
#' every term divided by `scale` (see [family_loglik()]). Each iteration makes
#' an independence proposal from a multivariate t with centre `mode`,
#' covariance matrix `V` and `df` degrees of freedom, followed, when
#' `rw_scale > 0`, by a Gaussian random-walk proposal with covariance
#' `rw_scale * V` around the current state.
#'
#' A good proposal is centred at the posterior mode with a covariance close to
#' the posterior covariance, such as the inverse of the negative Hessian of the
#' log posterior at the mode; [mh_gam()] takes both from a fitted `gam`.
#'
#' @inheritSection morvane-chains Several chains
#' @inheritSection morvane-chains Progress and interrupts
#'
#' @param X Numeric model matrix, n x p. Its column names name the
#'   coefficients.
#' @param y Numeric response of length n. For `"binomial"` the proportion of
#'   successes, with the numbers of trials as `weights`.
#' @param family One of `"gaussian"` (identity link), `"poisson"` (log),
#'   `"binomial"` (logit), `"gamma"` (log) or `"nb"` (negative binomial, log
#'   link, size `theta`).
#' @param mode Numeric vector of length p: the centre of the t proposal,
#'   normally the posterior mode.
#' @param V Symmetric positive definite p x p proposal covariance, normally
#'   the posterior covariance at the mode. Its upper Cholesky factor is
#'   computed here.
#' @param S Symmetric p x p penalty matrix, or `NULL` (the default) for no
#'   penalty.
#' @param weights Non-negative prior weights of length n; `NULL` means all 1.
#' @param offset Offset of the linear predictor, length n; `NULL` means 0.
#' @param scale Positive scale (dispersion) parameter. It divides every
#'   log-likelihood term and the penalty. Use 1 for the poisson, binomial and
#'   negative binomial families.
#' @param theta Positive size of the negative binomial; required for
#'   `family = "nb"` and ignored otherwise.
#' @param start Starting coefficients: a vector of length p used by every
#'   chain, or a matrix with one row per chain. Defaults to `mode`.
#' @param n_draws Number of draws stored per chain.
#' @param burnin Number of leading iterations that are discarded.
#' @param thin Keep every `thin`-th state after the burn-in; a chain runs
#'   `burnin + n_draws * thin` iterations.
#' @param df Degrees of freedom of the t proposal. The default, 10, gives
#'   somewhat heavier tails than the normal approximation of the posterior.
#' @param rw_scale Variance factor of the random-walk step, whose covariance
#'   is `rw_scale * V`; 0 switches the step off. The default, 0.25, makes
#'   local moves that help where the t proposal fits the posterior poorly.
#' @param chains Number of chains.
#' @param cores Number of cores on which the chains run when `cl` is `NULL`.
#' @param cl Optional cluster from [parallel::makeCluster()] on which to run
#'   the chains.
#' @param progress `TRUE` to show a progress bar, `FALSE` for none; `NULL`
#'   (the default) shows one in interactive sessions when the run is expected
#'   to take more than a few seconds.
#'
#' @return An object of class `"morvane_mh"`: a list with
#'   \item{draws}{the draws, a matrix with `n_draws * chains` rows (chain 1
#'     first) and one named column per coefficient;}
#'   \item{chain}{the chain of each row of `draws`;}
#'   \item{accept, rw_accept}{per chain, the acceptance rate of the t
#'     proposals and of the random-walk proposals (`NA` when the random walk
#'     is off);}
#'   \item{settings}{the settings used: `family`, `scale`, `theta`,
#'     `n_draws`, `burnin`, `thin`, `df`, `rw_scale`, `chains`, and `seeds`,
#'     the L'Ecuyer-CMRG seed of each chain (`NULL` for a single chain);}
#'   \item{call}{the matched call.}
#'   See [summary.morvane_mh()] and [as.matrix.morvane_mh()].
#'
#' @seealso [mh_gam()] for a fitted `gam`, [mh_sample_loglik()] for a
#'   log-likelihood given as an R function.
#' @examples
#' set.seed(1)
#' n <- 100
#' X <- cbind("(Intercept)" = 1, x = rnorm(n))
#' y <- rpois(n, exp(0.5 + 0.3 * X[, "x"]))
#' fit <- glm(y ~ X - 1, family = poisson)
#' draws <- mh_sample(X, y, "poisson", mode = coef(fit), V = vcov(fit),
#'                    n_draws = 500)
#' summary(draws)
#' @export
mh_sample <- function(X, y, family, mode, V, S = NULL, weights = NULL, offset = NULL,
                      scale = 1, theta = NULL, start = mode, n_draws = 1000L,
                      burnin = 200L, thin = 1L, df = 10, rw_scale = 0.25,
                      chains = 1L, cores = 1L, cl = NULL, progress = NULL) {
  call <- match.call()
  X <- check_num_matrix(X, "X")
  n <- nrow(X)
  p <- ncol(X)
  if (n < 1L || p < 1L) stop_arg("`X` must have at least one row and one column.")
  y <- check_num_vector(y, "y", n, " (the number of rows of `X`)")
  family <- check_family(family)
  check_response(y, family)
  mode_names <- names(mode)
  mode <- check_num_vector(mode, "mode", p, " (the number of columns of `X`)")
  R <- proposal_factor(V, p)
  S <- check_penalty(S, p)
  weights <- check_weights(weights, n)
  offset <- check_offset(offset, n)
  scale <- check_number(scale, "scale", 0, what = "a single positive finite number")
  theta <- check_theta(theta, family)
  ctl <- check_controls(n_draws, burnin, thin, df, rw_scale, chains, cores, cl)
  starts <- check_start(start, p, ctl$chains)
  ctl$progress <- check_progress(progress)
  job <- list(kind = "builtin", X = unname(X), S = S, mode = unname(mode), R = R,
              y = unname(y), weights = unname(weights), offset = unname(offset),
              family = family, scale = scale, theta = theta)
  settings <- list(family = family, scale = scale,
                   theta = if (family == "nb") theta else NULL)
  model <- list(X = X, y = y, weights = weights, offset = offset, family = family,
                scale = scale, theta = if (family == "nb") theta else NULL)
  run_chains(job, starts, ctl, coef_names(p, colnames(X), mode_names), settings, call,
             extra = list(model = model))
}

#' Sample a penalised model with a log-likelihood written in R
#'
#' Runs the Metropolis-Hastings chain of [mh_sample()] on the log posterior
#' \deqn{\mathrm{loglik}(\beta) - \beta^\top S \beta / (2\,\mathrm{scale}).}{loglik(beta) - beta' S beta / (2 scale).}
#' Here `scale` divides the penalty only: `loglik` must already contain any
#' dispersion it needs.
#'
#' `loglik` is called once at `start`, by the sampler itself, which stops
#' when it does not give a finite number there, and then once for every
#' proposal. A run is made of segments (see "Progress and interrupts"), and
#' each segment after the first calls `loglik` once more, at the state where
#' the previous one stopped; the random-number stream is put back after that
#' call, so a `loglik` that draws random numbers gives exactly the draws of
#' one uninterrupted run, but one whose value itself is random (a simulated
#' likelihood) is evaluated afresh there. A proposal at which it returns
#' `NA`, `NaN` or `-Inf` is rejected. An error raised by `loglik` stops the
#' run and is reported as usual.
#'
#' When the chains run on a PSOCK cluster (argument `cl`, or `cores > 1` on
#' Windows), `loglik` and the values given in `...` are sent to the workers,
#' together with the objects of the global environment that `loglik` refers
#' to by name (and, in turn, those used by functions found that way). Objects
#' that it reaches in any other way, for instance through `get()`, must be
#' passed in `...` or exported to the workers by the user.
#'
#' @inheritParams mh_sample
#' @inheritSection morvane-chains Several chains
#' @inheritSection morvane-chains Progress and interrupts
#' @param loglik Function whose first argument is the coefficient vector and
#'   that returns the log-likelihood as a single number. Random numbers that it
#'   draws come from the chain's stream.
#' @param mode Numeric vector of length p, the centre of the t proposal. Its
#'   names name the coefficients.
#' @param V Symmetric positive definite p x p proposal covariance.
#' @param scale Positive number that divides the penalty.
#' @param ... Further arguments passed to `loglik`, typically its data.
#' @return An object of class `"morvane_mh"`, as from [mh_sample()]; its
#'   `settings$family` is `NULL`.
#' @examples
#' # Student-t regression with 4 degrees of freedom and unit scale
#' set.seed(2)
#' x <- rnorm(50)
#' y <- 1 + 2 * x + rt(50, df = 4)
#' t_loglik <- function(beta, x, y) sum(dt(y - beta[1] - beta[2] * x, 4, log = TRUE))
#' fit <- optim(c(a = 0, b = 0), function(b) -t_loglik(b, x, y), hessian = TRUE)
#' draws <- mh_sample_loglik(t_loglik, mode = fit$par, V = solve(fit$hessian),
#'                           n_draws = 500, x = x, y = y)
#' draws
#' @export
mh_sample_loglik <- function(loglik, mode, V, S = NULL, scale = 1, start = mode,
                             n_draws = 1000L, burnin = 200L, thin = 1L, df = 10,
                             rw_scale = 0.25, chains = 1L, cores = 1L, cl = NULL,
                             progress = NULL, ...) {
  call <- match.call()
  if (!is.function(loglik)) {
    stop_arg("`loglik` must be a function of the coefficient vector, not ",
             describe(loglik), ".")
  }
  mode_names <- names(mode)
  if (is.matrix(V) && is.null(mode_names)) mode_names <- colnames(V)
  p <- length(mode)
  if (p < 1L) stop_arg("`mode` must have at least one element.")
  mode <- check_num_vector(mode, "mode", p)
  R <- proposal_factor(V, p)
  S <- check_penalty(S, p)
  scale <- check_number(scale, "scale", 0, what = "a single positive finite number")
  ctl <- check_controls(n_draws, burnin, thin, df, rw_scale, chains, cores, cl)
  starts <- check_start(start, p, ctl$chains)
  ctl$progress <- check_progress(progress)
  dots <- list(...)
  job <- list(kind = "callback", loglik = loglik, dots = dots, S = S, mode = unname(mode), R = R,
              scale = scale)
  settings <- list(family = NULL, scale = scale, theta = NULL)
  run_chains(job, starts, ctl, coef_names(p, mode_names), settings, call)
}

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
#' * nb: \eqn{y\eta - (\theta + y)\log(1 + e^\eta / \theta)}{y eta - (theta + y) log(1 + exp(eta) / theta)}.
#'
#' A log-likelihood that is not finite is returned as `-Inf`.
#'
#' @inheritParams mh_sample
#' @param beta Numeric vector of p coefficients.
#' @param gradient Whether to compute the gradient.
#' @return A list with `value`, the log-likelihood, and `gradient`, the
#'   gradient with respect to `beta`, named by the column names of `X` or
#'   else the names of `beta` (`NULL` when `gradient = FALSE`).
#' @examples
#' X <- cbind(1, c(-1, 0, 1))
#' family_loglik(X, c(0.2, 0.5), y = c(0, 2, 3), family = "poisson")
#' @export
family_loglik <- function(X, beta, y, family, weights = NULL, offset = NULL, scale = 1,
                          theta = NULL, gradient = TRUE) {
  X <- check_num_matrix(X, "X")
  n <- nrow(X)
  p <- ncol(X)
  if (n < 1L || p < 1L) stop_arg("`X` must have at least one row and one column.")
  beta_names <- names(beta)
  beta <- check_num_vector(beta, "beta", p, " (the number of columns of `X`)")
  y <- check_num_vector(y, "y", n, " (the number of rows of `X`)")
  family <- check_family(family)
  weights <- check_weights(weights, n)
  offset <- check_offset(offset, n)
  scale <- check_number(scale, "scale", 0, what = "a single positive finite number")
  theta <- check_theta(theta, family)
  if (!is.logical(gradient) || length(gradient) != 1L || is.na(gradient)) {
    stop_arg("`gradient` must be TRUE or FALSE, not ", describe(gradient), ".")
  }
  res <- sampling_likelihood_cpp(unname(X), unname(beta), unname(y), weights, offset,
                                 family, scale, theta, gradient)
  if (gradient) {
    nm <- if (!is.null(colnames(X))) colnames(X) else beta_names
    if (!is.null(nm)) names(res$gradient) <- nm
  } else {
    res["gradient"] <- list(NULL)
  }
  res
}

# Binds the extra arguments of a user's log-likelihood into a function of the
# coefficients alone, in an environment that holds nothing else. The call
# refers to the extra values by position, so that an error in `loglik`
# reports a short call.
bind_loglik <- function(loglik, dots) {
  if (!length(dots)) return(loglik)
  env <- new.env(parent = baseenv())
  env$loglik <- loglik
  env$dots <- dots
  args <- lapply(seq_along(dots), function(i) call("[[", as.name("dots"), i))
  names(args) <- names(dots)
  body <- as.call(c(list(as.name("loglik"), as.name("beta")), args))
  fn <- function(beta) NULL
  body(fn) <- body
  environment(fn) <- env
  fn
}
