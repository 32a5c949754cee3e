#' Bayesian generalised linear models from a formula
#'
#' Draws from the posterior of a generalised linear model given as a
#' formula and a data frame, with the arguments of rstanarm's `stan_glm()`:
#' a call of `stan_glm()` runs here once its name is changed. The auxiliary
#' parameter of the family, the gaussian sigma, the Gamma shape (the
#' reciprocal of the dispersion) or the negative binomial size theta, is
#' sampled jointly with the coefficients, on the log scale, in the same
#' Metropolis-Hastings chain as [mh_sample()]'s: a multivariate t
#' independence proposal centred at the joint posterior mode with the
#' inverse negative Hessian there as its covariance, and an optional
#' random walk.
#'
#' @section Model:
#' The formula is that of [glm()]: factors, interactions, `offset()` terms,
#' and for the binomial family a response `cbind(successes, failures)`, a
#' proportion with the numbers of trials as `weights`, a 0/1 vector, a
#' logical or a factor (its first level is failure). The weights multiply
#' each observation's log-likelihood, as in rstanarm (for the binomial with
#' a proportion response they are the numbers of trials). The families:
#' * `gaussian()` (identity link), with sigma sampled;
#' * `poisson()` (log link) and `binomial()` (logit link);
#' * `Gamma(link = "log")`, with the shape sampled;
#' * the negative binomial with log link, theta sampled: `"nb"`,
#'   `"neg_binomial_2"`, `mgcv::nb()` or rstanarm's `neg_binomial_2()`;
#'   with theta fixed: `mgcv::negbin(theta)` or
#'   `MASS::negative.binomial(theta)`.
#' A family may be given as an object, as its function (`poisson`) or as
#' its name (`"poisson"`; `"Gamma"` means the log link).
#'
#' @section Priors:
#' See [priors] for `normal()`, `exponential()`, the autoscaling and the
#' intercept: they are rstanarm's, and the defaults are rstanarm's defaults.
#' `NULL` makes a prior flat. The priors are on the coefficients
#' themselves, whatever the scale of the family. A flat prior on the
#' negative binomial theta gives an improper posterior when the data show no
#' overdispersion (the likelihood stays bounded away from 0 as theta grows).
#'
#' @section Arguments of stan_glm:
#' In `...`, `iter` and `warmup` (as in rstanarm: `iter` counts the warm-up
#' too) set `n_draws = iter - warmup` and `burnin = warmup` when those are
#' not given, `seed` calls [set.seed()] first, and `refresh`, `verbose`,
#' `open_progress`, `model`, `x`, `y`, `QR`, `sparse`, `adapt_delta` and
#' `algorithm = "sampling"` are accepted and ignored. Anything else is an
#' error.
#'
#' @section Defaults of the chain:
#' As in [mh_sample()]: 4 chains of 2000 draws after a burn-in of 200, and
#' a t proposal whose df and scale a pilot batch chooses (see "Tuning the
#' proposal" in [mh_sample()]), on the joint posterior of the coefficients
#' and the log of the auxiliary parameter. rstanarm keeps 1000 draws per
#' chain; 2000 are cheap here and keep the package's own checks of tail
#' effective sample sizes quiet on skewed posteriors such as a binomial
#' model with few cases in some levels.
#'
#' @section Threads:
#' As in [mh_sample()]: with `threads > 1` every pass over the data
#' shares the observations out over that many threads, its sums exact and
#' rounded once, so that the draws, the acceptance rates and the final
#' `.Random.seed` are the same for any number of threads.
#'
#' @inheritParams mh_sample
#' @param formula A model formula, as for [glm()].
#' @param family The family; see "Model".
#' @param data A data frame with the variables of the formula.
#' @param weights,subset,na.action,offset,contrasts As for [glm()].
#' @param ... Arguments of `stan_glm()`'s sampler; see "Arguments of
#'   stan_glm".
#' @param prior,prior_intercept,prior_aux The priors of the coefficients,
#'   of the intercept and of the auxiliary parameter; see [priors].
#' @param mode,V The proposal: the joint posterior mode and covariance of
#'   the coefficients and, last, the log of the auxiliary parameter. `NULL`
#'   finds them.
#' @param start Starting values of the same vector, for every chain, or a
#'   matrix with one row per chain; `NULL` starts as [mh_sample()] does.
#' @param chains Number of chains; 4, as in rstanarm.
#' @return An object of class `c("morvane_glm", "morvane_mh")`: the elements
#'   of an [mh_sample()] result, whose `draws` hold the coefficients and
#'   then the sampled auxiliary parameter (its name in `aux`: `"sigma"`,
#'   `"shape"` or `"reciprocal_dispersion"`), and `glm`, a list with the
#'   `formula`, `terms`, `xlevels`, `contrasts`, the R `family` object, the
#'   `prior` record that [prior_summary()][prior_summary.morvane_glm] shows, `na.action` and the
#'   `data` as given. `settings$aux` names what was sampled.
#' @examples
#' fit <- mh_glm(mpg ~ wt + factor(cyl), data = mtcars)
#' fit
#' if (requireNamespace("rstantools", quietly = TRUE)) rstantools::prior_summary(fit)
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fit2 <- mh_glm(Days ~ Sex + Age, data = MASS::quine, family = "nb",
#'                  n_draws = 2000)
#'   print(fit2)
#' }
#' @export
mh_glm <- function(formula, family = stats::gaussian(), data, weights, subset, na.action,
                   offset = NULL, contrasts = NULL, ...,
                   prior = default_prior_coef(family),
                   prior_intercept = default_prior_intercept(family),
                   prior_aux = exponential(autoscale = TRUE), mode = NULL, V = NULL,
                   start = NULL, n_draws = 2000L, burnin = 200L, thin = 1L, df = NULL,
                   rw_scale = "auto", chains = 4L, cores = getOption("mc.cores", 1L), cl = NULL,
                   progress = NULL, threads = 1L) {
  call <- match.call()
  intercept_given <- !missing(prior_intercept)
  fam <- glm_family(family)
  extra <- stan_glm_dots(list(...), missing(n_draws), missing(burnin))
  if (!is.null(extra$n_draws)) n_draws <- extra$n_draws
  if (!is.null(extra$burnin)) burnin <- extra$burnin
  if (!is.null(extra$seed)) set.seed(extra$seed)
  prior <- check_prior(prior, "prior", "normal")
  prior_intercept <- check_prior(prior_intercept, "prior_intercept", "normal")
  prior_aux <- check_prior(prior_aux, "prior_aux", "exponential")
  if (!inherits(formula, "formula")) {
    stop_arg("`formula` must be a model formula such as `y ~ x`, not ", describe(formula),
             ".")
  }
  if (!missing(data) && !is.data.frame(data) && !is.list(data) && !is.environment(data)) {
    stop_arg("`data` must be a data frame, not ", describe(data), ".")
  }

  mf <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  resp <- glm_response(stats::model.response(mf, "any"), fam$family)
  n <- length(resp$y)
  if (n < 1L) stop_arg("The model has no observations (after removing missing values).")
  w <- stats::model.weights(mf)
  if (!is.null(w)) {
    if (!is_num(w) || !all_finite(w) || any(w < 0)) {
      stop_arg("`weights` must be non-negative finite numbers.")
    }
    w <- as.double(w)
  } else {
    w <- rep(1, n)
  }
  weights <- w * resp$trials
  off <- stats::model.offset(mf)
  off <- if (is.null(off)) rep(0, n) else as.double(off)
  if (!all_finite(off)) stop_arg("The offset must not contain missing or infinite values.")
  X <- stats::model.matrix(mt, mf, contrasts)
  if (ncol(X) < 1L) stop_arg("The model has no coefficients.")
  y <- resp$y
  check_response(y, fam$family)

  pr <- resolve_priors(X, y, fam$family, fam$aux, prior, prior_intercept, prior_aux,
                       intercept_given = intercept_given)
  gm <- glm_model(X, y, weights, off, fam$family, fam$theta, fam$aux, pr$location,
                  pr$precision, pr$aux_rate)
  names <- c(colnames(X), if (fam$aux != "none") fam$aux)
  d <- length(names)
  auto <- auto_controls(df, rw_scale)
  ctl <- check_controls(n_draws, burnin, thin, auto$df, auto$rw_scale, chains, d)
  exec <- check_execution(cores, cl, progress, NULL, threads = check_threads(threads))
  if (!is.null(start)) starts <- check_start(start, d, ctl$chains)
  if (!is.null(mode)) mode <- check_num_vector(mode, "mode", d, " (the coefficients and the aux)")
  V_given <- !is.null(V)
  if (V_given) R <- proposal_factor(V, d)
  if (is.null(mode)) {
    found <- glm_mode(gm)
    mode <- found$mode
    if (is.null(V)) V <- found$V
  } else if (is.null(V)) {
    V <- glm_covariance(gm, mode)
  }
  R <- proposal_factor(V, d)
  tuned <- tune_glm_proposal(gm, mode, V, R, ctl, auto, tune_scale = !V_given, exec$threads)
  ctl <- tuned$ctl
  R <- tuned$R
  V <- tuned$V
  if (is.null(start)) {
    starts <- dispersed_starts(mode, R, ctl, function(b) is.finite(glm_log_post(gm, b)))
  }
  res <- run_glm_chains(gm, mode, R, starts, ctl, exec, names, call)
  res$proposal <- named_proposal(mode, V, names)
  res$tuning <- tuned$tuning
  res$glm <- list(formula = stats::formula(mt), terms = mt,
                  xlevels = stats::.getXlevels(mt, mf),
                  contrasts = attr(X, "contrasts"), family = fam$object,
                  prior = pr$record, na.action = attr(mf, "na.action"),
                  data = if (!missing(data)) data)
  res$model_frame <- mf
  res
}

# The pilot that picks df and the scale of V (see apply_tuning()), on the
# joint log posterior of the coefficients and the log auxiliary parameter,
# from the compiled evaluator the chain uses.
tune_glm_proposal <- function(gm, mode, V, R, ctl, auto, tune_scale, threads) {
  log_post <- function(B) glm_log_posterior(gm, B, threads)
  apply_tuning(log_post, mode, V, R, ctl, auto$df_auto, tune_scale, auto$rw_auto, "builtin")
}

# Runs the chains of a glm model `gm` (the compiled sampler's inputs) and
# builds the result; shared with mh_sample() when it samples the scale.
run_glm_chains <- function(gm, mode, R, starts, ctl, exec, names, call, glm_class = TRUE) {
  def <- chain_definition(c(list(kind = "glm"), gm), mode, R, ctl)
  aux <- if (gm$aux != "none") gm$aux else character()
  sampled_scale <- length(aux) && !is.null(builtin_family(gm$family)$aux$scale)
  # The model keeps the fixed values only (NA for a sampled scale, NULL for a
  # sampled theta): the scale and theta of each draw come from
  # draw_scale_theta().
  model <- list(X = gm$X, y = gm$y, weights = gm$weights, offset = gm$offset,
                family = gm$family, scale = if (sampled_scale) NA_real_ else 1,
                theta = gm$theta)
  finish_sampled_aux(def, exec, starts, names, call, aux, gm$family, glm_class,
                     extra = list(model = model), theta = gm$theta)
}

# run_chains() for a chain whose last element is the log of the sampled
# auxiliary parameter `aux` (none: character()), and the result with that
# parameter itself in the draws.
finish_sampled_aux <- function(def, exec, starts, names, call, aux, family, glm_class, extra,
                               theta = NULL) {
  sampled_scale <- length(aux) && !is.null(builtin_family(family)$aux$scale)
  settings <- list(family = family, scale = NA_real_, theta = theta, aux = aux)
  res <- run_chains(def, exec, starts, names, settings, call, extra = extra)
  res$aux <- aux
  # The chain moves on the log of the auxiliary parameter; the draws hold
  # the parameter itself.
  if (length(aux)) res$draws[, aux] <- exp(res$draws[, aux])
  # The settings show a sampled scale by its posterior mean.
  res$settings$scale <- if (sampled_scale) mean(draw_scale_theta(res)$scale) else 1
  class(res) <- c(if (glm_class) "morvane_glm", "morvane_mh")
  res
}

# One segment of a chain of a glm model, for its record in model_kinds.
glm_segment <- function(def, state, n_draws, burnin, threads) {
  m <- def$model
  sampling_mh_glm_cpp(m$X, m$y, m$weights, m$offset, m$family, theta_arg(m$theta),
                      m$aux, m$location, m$precision, m$aux_rate, m$totals, def$mode, def$R,
                      state, n_draws, burnin, 1L, def$df, def$rw_scale, threads,
                      sampler_batch())
}

# `family` as an object, function or name: list(family = the built-in name,
# aux = the sampled parameter or "none", theta = the fixed size or NULL,
# object = an R family object for family()).
glm_family <- function(family) {
  if (is.function(family)) {
    family <- tryCatch(family(), error = function(e) {
      stop_arg("`family` is a function that needs arguments (", conditionMessage(e),
               "); give the family object, e.g. MASS::negative.binomial(theta = 2).")
    })
  }
  if (is.character(family) && length(family) == 1L && !is.na(family)) {
    family <- switch(family,
      gaussian = stats::gaussian(), poisson = stats::poisson(),
      binomial = stats::binomial(), Gamma = , gamma = stats::Gamma(link = "log"),
      nb = , neg_binomial_2 = , negbin = , negative.binomial = nb_family_object(),
      stop_arg("`family` must be \"gaussian\", \"poisson\", \"binomial\", \"Gamma\" or ",
               "\"nb\", or a family object; got \"", family, "\"."))
  }
  if (!inherits(family, "family")) {
    stop_arg("`family` must be a family object such as poisson(), a family function or ",
             "a family name, not ", describe(family), ".")
  }
  name <- family$family
  sampled_nb <- identical(name, "neg_binomial_2") || identical(name, "negative binomial") ||
    inherits(family, "morvane_nb")
  if (sampled_nb) {
    if (!identical(family$link, "log")) {
      stop_arg("The negative binomial family needs the log link, not ", family$link, ".")
    }
    return(list(family = "nb", aux = builtin_family("nb")$aux$name, theta = NULL,
                object = family))
  }
  if (identical(name, "Gamma") && !identical(family$link, "log")) {
    stop_arg("The Gamma family is supported with the log link only: use ",
             "Gamma(link = \"log\"), not the ", family$link, " link.")
  }
  ft <- check_family_theta(family, NULL)
  # A family object with a size fixes it: only the other families with an
  # auxiliary parameter sample it here.
  rec <- builtin_family(ft$family)
  aux <- if (!is.null(rec$aux) && !rec$theta) rec$aux$name else "none"
  list(family = ft$family, aux = aux, theta = ft$theta, object = family)
}

# An R family object for the negative binomial with theta sampled: the log
# link, and the name rstanarm gives it.
nb_family_object <- function() {
  fam <- stats::poisson()
  fam$family <- "neg_binomial_2"
  fam$variance <- function(mu) stop("the variance depends on the sampled theta")
  fam$aic <- NULL
  class(fam) <- c("morvane_nb", "family")
  fam
}

# The model's response as y, and trials that multiply the weights: a
# two-column matrix of successes and failures becomes proportions, a
# factor or logical binomial response 0/1.
glm_response <- function(y, family) {
  trials <- 1
  if (is.null(y)) stop_arg("The formula has no response.")
  binomial <- builtin_family(family)$trials
  if (binomial) {
    if (is.matrix(y) && ncol(y) == 2L) {
      if (!is_num(unclass(y)) || !all_finite(y) || any(y < 0)) {
        stop_arg("A `cbind(successes, failures)` response must hold non-negative counts.")
      }
      trials <- as.double(y[, 1L] + y[, 2L])
      y <- ifelse(trials > 0, y[, 1L] / pmax(trials, 1), 0)
    } else if (is.factor(y)) {
      y <- as.double(y != levels(y)[1L])
    } else if (is.logical(y)) {
      y <- as.double(y)
    }
  } else if (is.factor(y) || is.character(y) || is.logical(y)) {
    stop_arg("The response must be numeric for the ", family, " family, not ",
             if (is.factor(y)) "a factor" else describe(y), ".")
  }
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!is_num(unclass(y)) || !is.null(dim(y))) {
    stop_arg("The response must be a numeric vector", if (binomial) {
      " or cbind(successes, failures)"
    }, ", not ", describe(y), ".")
  }
  y <- as.double(y)
  if (!all_finite(y)) stop_arg("The response must not contain infinite values.")
  list(y = y, trials = trials)
}

# stan_glm()'s sampler arguments: those that mean something here mapped to
# this package's, the rest accepted and ignored, anything else refused.
stan_glm_dots <- function(dots, no_n_draws, no_burnin) {
  if (!length(dots)) return(list())
  nms <- names(dots)
  if (is.null(nms) || any(!nzchar(nms))) {
    stop_arg("Arguments in `...` of mh_glm() must be named (stan_glm()'s `iter`, ",
             "`warmup`, `seed`, ...).")
  }
  ignored <- c("refresh", "verbose", "open_progress", "model", "x", "y", "QR", "sparse",
               "adapt_delta", "algorithm", "mean_PPD", "prior_PD", "show_messages")
  known <- c("iter", "warmup", "seed", ignored)
  bad <- setdiff(nms, known)
  if (length(bad)) {
    stop_arg("Unknown argument", if (length(bad) > 1L) "s", " of mh_glm(): ",
             paste0("`", bad, "`", collapse = ", "), ".")
  }
  if (!is.null(dots$algorithm) && !identical(dots$algorithm, "sampling")) {
    stop_arg("mh_glm() samples with Metropolis-Hastings only; `algorithm` must be ",
             "\"sampling\".")
  }
  if (isTRUE(dots$prior_PD)) stop_arg("`prior_PD = TRUE` is not supported.")
  out <- list()
  if (!is.null(dots$iter)) {
    iter <- check_count(dots$iter, "iter", 2L)
    warmup <- if (is.null(dots$warmup)) iter %/% 2L else check_count(dots$warmup, "warmup")
    if (warmup >= iter) stop_arg("`warmup` must be less than `iter`.")
    if (no_n_draws) out$n_draws <- iter - warmup
    if (no_burnin) out$burnin <- warmup
  } else if (!is.null(dots$warmup) && no_burnin) {
    out$burnin <- check_count(dots$warmup, "warmup")
  }
  if (!is.null(dots$seed)) out$seed <- check_count(dots$seed, "seed")
  out
}

#' Model matrix of new data for a formula fit
#'
#' The model matrix of `newdata` for a result of [mh_glm()], built from the
#' fit's terms, factor levels and contrasts, with the offset of any
#' `offset()` terms of the formula as its attribute `"model.offset"`. A
#' factor level that the fit did not see is refused with the levels it
#' knows.
#' @param object A result of [mh_glm()].
#' @param newdata A data frame with the variables of the formula's
#'   right-hand side.
#' @return A numeric matrix.
#' @keywords internal
#' @export
glm_model_matrix <- function(object, newdata) {
  g <- object$glm
  if (!is.data.frame(newdata) && !is.list(newdata)) {
    stop_arg("`newdata` must be a data frame with the model's variables, not ",
             describe(newdata), ".")
  }
  newdata <- as.data.frame(newdata)
  env <- environment(g$formula) %||% parent.frame()
  for (v in names(g$xlevels)) {
    # A factor's name may be an expression such as factor(cyl).
    values <- tryCatch(eval(str2lang(v), newdata, env), error = function(e) NULL)
    if (is.null(values)) next
    new <- unique(as.character(values))
    unseen <- setdiff(new[!is.na(new)], g$xlevels[[v]])
    if (length(unseen)) {
      stop_arg("`newdata` has level", if (length(unseen) > 1L) "s", " ",
               paste0("\"", unseen, "\"", collapse = ", "), " of `", v,
               "` that the fit did not have (it had ",
               paste0("\"", g$xlevels[[v]], "\"", collapse = ", "), ").")
    }
  }
  tt <- stats::delete.response(g$terms)
  mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass,
                                    xlev = g$xlevels),
                 error = function(e) {
                   stop_arg("`newdata` does not give the model's variables: ",
                            conditionMessage(e), ".")
                 })
  X <- stats::model.matrix(tt, mf, contrasts.arg = g$contrasts)
  attr(X, "model.offset") <- stats::model.offset(mf)
  X
}

#' Methods for formula fits
#'
#' `print()` shows the formula, the family and the priors, and for every
#' parameter the posterior median and MAD_SD (the median absolute deviation
#' scaled by 1.4826), as rstanarm prints them. `prior_summary()` gives the
#' priors as specified and as adjusted by the autoscaling (see [priors]).
#' `formula()`, `terms()`, `model.frame()` and `model.matrix()` give those
#' of the model; `update()` refits with some arguments changed, from the
#' data kept in the fit, wherever it is called.
#'
#' `prior_summary()` is a method of the rstantools generic: call it as
#' `rstantools::prior_summary(fit)`, or after `library(rstanarm)` (which
#' re-exports it).
#'
#' @param x,object,formula A result of [mh_glm()].
#' @param digits Number of decimals printed.
#' @param formula. Changes to the formula, as in [update.formula()].
#' @param evaluate `FALSE` to return the call instead of fitting it.
#' @param ... For `update()`, arguments of [mh_glm()] to change; otherwise
#'   not used.
#' @return `print()` returns `x` invisibly; `prior_summary()` an object of
#'   class `"prior_summary.morvane_glm"`, a list with `prior`,
#'   `prior_intercept` and `prior_aux` (`NULL` for a flat prior).
#' @examples
#' fit <- mh_glm(mpg ~ wt, data = mtcars)
#' fit
#' if (requireNamespace("rstantools", quietly = TRUE)) rstantools::prior_summary(fit)
#' head(model.matrix(fit))
#' fit2 <- update(fit, . ~ . + hp)
#' formula(fit2)
#' @name morvane_glm-methods
#' @importFrom stats formula terms model.frame model.matrix update
NULL

#' @rdname morvane_glm-methods
#' @export
print.morvane_glm <- function(x, digits = 2, ...) {
  g <- x$glm
  fam <- g$family
  cat(" family:       ", fam$family, " [", fam$link, "]\n", sep = "")
  cat(" formula:      ", paste(deparse(g$formula, width.cutoff = 500L), collapse = " "),
      "\n", sep = "")
  cat(" observations: ", nrow(x$model$X), "\n", sep = "")
  cat(" predictors:   ", ncol(x$model$X), "\n", sep = "")
  s <- x$settings
  cat(" draws:        ", s$chains, " chain", if (s$chains > 1L) "s", " x ", s$n_draws,
      " (Metropolis-Hastings)\n", sep = "")
  if (isTRUE(x$incomplete)) cat(" Incomplete: the run was interrupted.\n")
  cat("------\n")
  d <- x$draws
  tab <- cbind(Median = apply(d, 2, stats::median), MAD_SD = apply(d, 2, stats::mad))
  aux <- aux_names(x)
  coefs <- setdiff(colnames(d), aux)
  print(round(tab[coefs, , drop = FALSE], digits))
  if (length(aux)) {
    cat("\nAuxiliary parameter(s):\n")
    print(round(tab[aux, , drop = FALSE], digits))
  }
  cat("\n------\n")
  pr <- g$prior
  cat("Priors: intercept ", prior_text(pr$prior_intercept, TRUE), "; coefficients ",
      prior_text(pr$prior, TRUE),
      if (length(aux)) paste0("; ", aux, " ", prior_text(prior_or_null(pr$prior_aux), TRUE)),
      "\n", sep = "")
  cat("* For help interpreting the printed output see ?print.morvane_glm\n")
  cat("* For info on the priors used see ?prior_summary.morvane_glm\n")
  invisible(x)
}

prior_or_null <- function(pr) if (is.null(pr) || identical(pr$dist, "flat")) NULL else pr

#' @rdname morvane_glm-methods
#' @exportS3Method rstantools::prior_summary
prior_summary.morvane_glm <- function(object, ...) {
  pr <- object$glm$prior
  out <- list(prior = pr$prior, prior_intercept = pr$prior_intercept,
              prior_aux = prior_or_null(pr$prior_aux),
              aux = if (length(aux_names(object))) aux_names(object))
  structure(out, class = "prior_summary.morvane_glm")
}

#' @export
print.prior_summary.morvane_glm <- function(x, ...) {
  show <- function(title, pr) {
    cat(title, "\n", sep = "")
    if (is.null(pr)) {
      cat("  flat\n\n")
      return()
    }
    cat("  Specified prior:\n    ~ ", prior_text(pr), "\n", sep = "")
    cat("  Adjusted prior:\n    ~ ", prior_text(pr, TRUE), "\n\n", sep = "")
  }
  cat("Priors\n------\n")
  show("Intercept (after predictors centered)", x$prior_intercept)
  show("Coefficients", x$prior)
  if (!is.null(x$aux)) show(paste0("Auxiliary (", x$aux, ")"), x$prior_aux)
  invisible(x)
}

#' @rdname morvane_glm-methods
#' @export
formula.morvane_glm <- function(x, ...) x$glm$formula

#' @rdname morvane_glm-methods
#' @export
terms.morvane_glm <- function(x, ...) x$glm$terms

#' @rdname morvane_glm-methods
#' @export
model.frame.morvane_glm <- function(formula, ...) formula$model_frame

#' @rdname morvane_glm-methods
#' @export
model.matrix.morvane_glm <- function(object, ...) object$model$X

#' @rdname morvane_glm-methods
#' @export
update.morvane_glm <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  caller <- parent.frame()
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.)) {
    call$formula <- stats::update.formula(stats::formula(object), formula.)
  } else {
    call$formula <- stats::formula(object)
  }
  # A changed argument is taken as the caller's value where the caller can
  # evaluate it; one that only the data give (a column name) stays an
  # expression.
  for (nm in names(extras)) {
    value <- tryCatch(eval(extras[[nm]], caller), error = function(e) extras[[nm]])
    call[nm] <- list(value)
  }
  if (!evaluate) return(call)
  env <- new.env(parent = environment(stats::formula(object)) %||% caller)
  if (!"data" %in% names(extras) && !is.null(object$glm$data)) {
    env$.morvane_data <- object$glm$data
    shown_data <- call$data
    call$data <- quote(.morvane_data)
  } else {
    shown_data <- NULL
  }
  call[[1L]] <- mh_glm
  fit <- eval(call, env)
  fit$call[[1L]] <- quote(mh_glm)
  if (!is.null(shown_data)) fit$call$data <- shown_data
  fit
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# mh_sample() with the gaussian or gamma scale sampled: the penalty S is the
# precision of a normal prior on the coefficients, unaffected by the scale,
# and the prior of sigma or of the shape is flat. A user's mode, V and
# start are the coefficients'; the log of the auxiliary parameter joins them
# at its conditional mode. Every sum over the rows that the mode, V and the
# starts read is exact, as for rows sharded over nodes
# (sharded_sampled_scale()), so that both give the same run.
sample_with_scale <- function(X, y, family, mode, V, S, weights, offset, start, ctl, exec,
                              call, names, auto, tune_scale) {
  p <- ncol(X)
  gm <- glm_model(X, y, weights, offset, family, NULL, builtin_family(family)$aux$name,
                  if (all(S == 0)) numeric() else rep(0, p),
                  if (all(S == 0)) matrix(0, 0, 0) else S, 0)
  ops <- glm_ops(gm, log_post = function(B) glm_log_posterior(gm, B, exec$threads))
  starts <- if (!is.null(start)) check_start(start, p, ctl$chains)
  prepared <- scale_proposal(gm, p, ops, mode, V, starts, ctl, auto, tune_scale,
                             function() glm_start(gm))
  res <- run_glm_chains(gm, prepared$mode, prepared$R, prepared$starts, prepared$ctl, exec,
                        c(names, gm$aux), call, glm_class = FALSE)
  res$tuning <- prepared$tuning
  res
}

# The mode, V, tuning and starts of a sampled scale on p coefficients, from
# `ops` (glm_ops()) whatever holds the rows; `search_start()` gives where
# the search for the mode starts (glm_start() over these rows), `starts`
# the checked starts of the coefficients or NULL.
scale_proposal <- function(gm, p, ops, mode, V, starts, ctl, auto, tune_scale, search_start) {
  if (is.null(mode)) {
    found <- glm_mode(gm, search_start(), ops = ops)
    mode <- found$mode
    V <- if (is.null(V)) found$V else extend_covariance(gm, mode, V, ops)
  } else {
    mode <- c(mode, conditional_aux(gm, mode, ops))
    V <- if (is.null(V)) glm_covariance(gm, mode, ops = ops) else {
      extend_covariance(gm, mode, V, ops)
    }
  }
  R <- proposal_factor(V, p + 1L)
  tuned <- apply_tuning(ops$log_post_batch, mode, V, R, ctl, auto$df_auto, tune_scale,
                        auto$rw_auto, "builtin")
  starts <- if (is.null(starts)) {
    dispersed_starts(mode, tuned$R, tuned$ctl, function(b) is.finite(ops$log_post(b)))
  } else {
    lapply(starts, function(b) c(b, conditional_aux(gm, b, ops)))
  }
  list(mode = mode, V = tuned$V, R = tuned$R, ctl = tuned$ctl, tuning = tuned$tuning,
       starts = starts)
}

# The log of the auxiliary parameter that maximises the joint log posterior
# with the coefficients held at `beta`.
conditional_aux <- function(gm, beta, ops = glm_ops(gm)) {
  u0 <- glm_exact_start(gm, beta, ops)[length(beta) + 1L]
  f <- function(u) {
    v <- ops$log_post(c(beta, u))
    if (is.finite(v)) v else -1e300
  }
  stats::optimize(f, c(u0 - 15, u0 + 15), maximum = TRUE, tol = 1e-10)$maximum
}

# The coefficients' proposal covariance V with the auxiliary parameter's
# conditional variance added as an independent last row and column.
extend_covariance <- function(gm, par, V, ops = glm_ops(gm)) {
  p <- length(par) - 1L
  V <- as.matrix(V)
  if (nrow(V) == p + 1L) return(V)
  h <- glm_derivatives(gm, par, ops = ops)$hessian[p + 1L, p + 1L]
  if (!(is.finite(h) && h < 0)) stop_not_concave("at `mode`")
  out <- matrix(0, p + 1L, p + 1L)
  out[seq_len(p), seq_len(p)] <- V
  out[p + 1L, p + 1L] <- -1 / h
  out
}
