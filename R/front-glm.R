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
#' * the other links of rstanarm's families, as R family objects:
#'   `binomial()` with `"probit"`, `"cloglog"`, `"cauchit"` or `"log"`,
#'   `poisson()` with `"identity"` or `"sqrt"`, `gaussian()` with `"log"` or
#'   `"inverse"`, `Gamma()` with `"inverse"` or `"identity"`; and
#'   `inverse.gaussian()` (link `"1/mu^2"`, `"log"`, `"identity"` or
#'   `"inverse"`), with its shape `"lambda"` sampled (its `prior_aux`).
#'   Where a link bounds the mean (a poisson mean under the identity, a
#'   probability under the log link, `sqrt` with a predictor below 0) the
#'   log posterior is -Inf outside, and the chain never goes there. Under
#'   those links stan_glm() places `prior_intercept` otherwise (it shrinks
#'   the smallest fitted mean towards 0); here it is on the intercept of
#'   the centred predictors, as for every family, so the two posteriors
#'   agree where the intercept's prior is weak (`prior_intercept = NULL`
#'   makes it flat in both).
#' * mgcv's families with parameters, which are sampled with the
#'   coefficients (see "Family parameters"): Tweedie (`"tweedie"`,
#'   `mgcv::tw()`, or `mgcv::Tweedie(p)` with the power held at p), beta
#'   regression (`"beta"`, `mgcv::betar()`, `brms::Beta()`; logit link), the
#'   scaled t (`"student"`, `mgcv::scat()`, `brms::student()`; identity
#'   link), the zero-inflated Poisson (`"zero_inflated_poisson"`,
#'   `mgcv::ziP()`) and ordered categories with a logistic latent variable
#'   (`"cumulative"`, `mgcv::ocat(R = )`, `brms::cumulative("logit")`), whose
#'   response is an ordered factor, a factor whose levels are in order or the
#'   categories 1, ..., R. As in brms, ordered categories have no intercept:
#'   the R - 1 cut points take its place.
#' A family may be given as an object, as its function (`poisson`) or as
#' its name (`"poisson"`; `"Gamma"` means the log link). Families of several
#' linear predictors (`mgcv::gaulss()`, `mgcv::ziplss()`, `mgcv::multinom()`,
#' `mgcv::mvn()`) are refused.
#'
#' @section Family parameters:
#' The parameters of mgcv's families are sampled jointly with the
#' coefficients, in the same chain, on an unconstrained scale: log phi for
#' beta regression; log nu and log sigma for the scaled t; logit(p - 1) and
#' log phi for the Tweedie (power p in (1, 2), dispersion phi); ?ziP's
#' theta_1 and theta_2 for the zero-inflated Poisson, a count being present
#' with probability 1 - exp(-exp(theta_1 + exp(theta_2) log mu)); the first
#' cut point and the logs of the increments for ordered categories. `mode`,
#' `V` and `start` are on this scale; the draws report the natural values,
#' named as brms names them where brms has the family: `phi`; `nu`,
#' `sigma`; `power`, `phi`; `theta1`, `theta2`; `Intercept[1]`, ...,
#' `Intercept[R-1]` (the cut points). Their default priors are brms's where
#' brms defines the family: phi ~ gamma(0.01, 0.01) (beta); nu ~ gamma(2,
#' 0.1) and sigma ~ half student_t(3, 0, max(2.5, mad(y))) (student, though
#' nu is not bounded below by 1 here as there); each cut point ~ student_t(3,
#' 0, 2.5). For the others: the Tweedie power uniform on (1, 2) and phi ~
#' half student_t(3, 0, 2.5); theta_1, theta_2 ~ normal(0, 2.5). `prior_aux`
#' replaces them: a list of priors named by the parameters (`normal()`,
#' `student_t()`, `cauchy()`, `exponential()`, without autoscaling, or `NULL`
#' for flat), or for a family of one parameter that parameter's prior. The
#' coefficients' priors are those of the other families.
#'
#' @section Priors:
#' See [priors] for `normal()`, `student_t()`, `cauchy()`, `laplace()`,
#' `lasso()`, `exponential()`, the autoscaling and the intercept: they are
#' rstanarm's, and the defaults are rstanarm's defaults.
#' `NULL` makes a prior flat. The priors are on the coefficients
#' themselves, whatever the scale of the family. A flat prior on the
#' negative binomial theta gives an improper posterior when the data show no
#' overdispersion (the likelihood stays bounded away from 0 as theta grows).
#'
#' @section Arguments of stan_glm:
#' In `...`, `iter` and `warmup` (as in rstanarm: `iter` counts the warm-up
#' too) set `n_draws = iter - warmup` and `burnin = warmup` when those are
#' not given (with `thin`, as in Stan, `n_draws` is `iter - warmup` over
#' `thin`, rounded up), `seed` calls [set.seed()] first, `QR` is described below,
#' `prior_PD = TRUE` draws from the priors alone (the likelihood left out;
#' every prior must be proper), and
#' `refresh`, `verbose`, `open_progress`, `model`, `x`, `y`, `sparse`,
#' `adapt_delta`, `mean_PPD`, `show_messages`, `algorithm = "sampling"`
#' and the settings of Stan's sampler (`control`, `init`, `init_r`,
#' `diagnostic_file`, `sample_file`, `save_warmup`) are accepted and ignored.
#' Anything else is an error.
#'
#' @section QR:
#' `QR = TRUE` puts the prior of the coefficients where rstanarm's
#' `stan_glm(QR = TRUE)` puts it: on the coefficients \eqn{\theta}{theta}
#' of the rotated predictors \eqn{Q^* = Q\sqrt{n-1}}{Q* = Q sqrt(n - 1)},
#' where \eqn{QR}{QR} is the QR decomposition of the model matrix without
#' its intercept column (its columns centred when the model has an
#' intercept), so that \eqn{\theta = R^*\beta}{theta = R* beta} with
#' \eqn{R^* = R/\sqrt{n-1}}{R* = R / sqrt(n - 1)}. When the prior has
#' `autoscale = FALSE`, \eqn{R^*}{R*} is instead \eqn{R}{R} scaled so that
#' its lower-right element is 1 (the last coefficient is then the last
#' \eqn{\theta}{theta}), as in rstanarm. The autoscaling then
#' uses the standard deviations of the columns of \eqn{Q^*}{Q*} (1 when
#' they are centred), and a `covariance` is that of \eqn{\theta}{theta}.
#' The likelihood is unchanged and the draws are those of the coefficients
#' \eqn{\beta}{beta} of the model as written, as rstanarm reports them;
#' the chain's proposal is fitted to the same posterior whichever way it is
#' parameterised, so only the prior differs from `QR = FALSE`. As in
#' rstanarm, `QR = TRUE` needs at least two predictors besides the
#' intercept.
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
#'   of the intercept and of the auxiliary parameter; see [priors] (and
#'   "Family parameters" for mgcv's families).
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
  extra <- stan_glm_dots(list(...), missing(n_draws), missing(burnin), thin)
  if (!is.null(extra$n_draws)) n_draws <- extra$n_draws
  if (!is.null(extra$burnin)) burnin <- extra$burnin
  if (!is.null(extra$seed)) set.seed(extra$seed)
  prior <- check_prior(prior, "prior", coef_prior_dists)
  prior_intercept <- check_prior(prior_intercept, "prior_intercept", intercept_prior_dists)
  if (is.null(fam$famdef)) prior_aux <- check_prior(prior_aux, "prior_aux", aux_prior_dists)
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
  mf <- glm_model_frame(mf, parent.frame(), if (!missing(data)) data)
  mt <- attr(mf, "terms")
  fd <- glm_frame_data(mf, mt, fam, contrasts)
  X <- fd$X
  y <- fd$y
  n <- length(y)

  if (!is.null(fam$famdef)) {
    return(mh_glm_family(call, fam, fd, mf, mt, data = if (!missing(data)) data,
                         extra = extra, prior = prior, prior_intercept = prior_intercept,
                         prior_aux = if (!missing(prior_aux)) prior_aux,
                         intercept_given = intercept_given, mode = mode, V = V,
                         start = start, n_draws = n_draws, burnin = burnin, thin = thin,
                         df = df, rw_scale = rw_scale, chains = chains, cores = cores,
                         cl = cl, progress = progress, threads = threads))
  }
  pr <- resolve_priors(X, y, fam$family, fam$aux, prior, prior_intercept, prior_aux,
                       intercept_given = intercept_given, QR = extra$QR)
  if (isTRUE(extra$prior_PD)) check_proper_priors(pr, X, fam$aux)
  gm <- c(list(kind = "glm"), glm_model(X, y, fd$weights, fd$offset, fam$family, fam$theta,
                                        fam$aux, pr$location, pr$precision, pr$aux_rate,
                                        pr$prior_terms))
  # With prior_PD the chain samples the priors alone: every observation's
  # weight in the likelihood is 0, while the result keeps the data for
  # posterior_predict() and the other methods.
  gm_result <- gm
  if (isTRUE(extra$prior_PD)) {
    gm$weights <- rep(0, n)
    gm$totals <- glm_totals(gm)
  }
  names <- c(colnames(X), glm_aux_names(gm))
  settings <- glm_run_settings(length(names), n, n_draws, burnin, thin, df, rw_scale,
                               chains, cores, cl, progress, threads, start, mode, V,
                               " (the coefficients and the aux)")
  glm <- list(formula = stats::formula(mt), terms = mt, xlevels = stats::.getXlevels(mt, mf),
              contrasts = attr(X, "contrasts"), family = fam$object, prior = pr$record,
              na.action = attr(mf, "na.action"), data = if (!missing(data)) data,
              # The weights that multiply each observation's log-likelihood:
              # the given ones (for the binomial with a proportion response
              # they are the trials instead), and whether the response holds
              # trials.
              loglik_weights = if (fd$weighted && !fd$resp$proportion) fd$w else rep(1, n),
              trials_response = fd$resp$cbind)
  res <- run_model(gm, settings$given, settings$ctl, settings$auto, settings$exec,
                   settings$starts, names, call,
                   extra = function(run) list(model = glm_result_model(gm_result)),
                   after = function(run) c(run, list(glm = glm, model_frame = mf)))
  class(res) <- c("morvane_glm", class(res))
  res
}

# The checked settings of a glm run of d parameters over n rows: the
# controls, the executor, the starts and what the caller gave of the
# proposal (`what` names the parameters in the message of a `mode` of the
# wrong length). The memory check comes before the mode search and the
# pilot, and long before the draws are allocated: a run that cannot be
# held is refused at once.
glm_run_settings <- function(d, n, n_draws, burnin, thin, df, rw_scale, chains, cores, cl,
                             progress, threads, start, mode, V, what) {
  auto <- auto_controls(df, rw_scale)
  ctl <- check_controls(n_draws, burnin, thin, auto$df, auto$rw_scale, chains, d)
  exec <- check_execution(cores, cl, progress, NULL, threads = check_threads(threads))
  exec <- resolve_threads(exec, ctl$chains)
  check_run_memory(ctl$n_draws, ctl$chains, d, n)
  starts <- if (!is.null(start)) check_start(start, d, ctl$chains)
  if (!is.null(mode)) mode <- check_num_vector(mode, "mode", d, what)
  given <- list(mode = mode, V = V, R = if (!is.null(V)) proposal_factor(V, d),
                tune_scale = is.null(V))
  list(auto = auto, ctl = ctl, exec = exec, starts = starts, given = given)
}

# The model frame of the call `mf` (stats::model.frame() with the
# arguments given) in `env`. The default missing-value actions (na.omit(),
# na.exclude(), na.fail()) return a frame without missing values as it is,
# but na.omit() copies every row to find that out (0.05 s at 50,000 rows,
# a tenth of a whole run there): where one of them is the one in
# force (no `na.action` given, none set on `data`), the frame is made with
# na.pass() and made again with the default only when it has a missing
# value in a row, as those actions see them.
glm_model_frame <- function(mf, env, data) {
  default <- getOption("na.action")
  on_data <- attr(data, "na.action")
  quick <- !"na.action" %in% names(mf) && (is.null(on_data) || mode(on_data) == "numeric") &&
    (is.character(default) && length(default) == 1L &&
       default %in% c("na.omit", "na.exclude", "na.fail") ||
       any(vapply(list(stats::na.omit, stats::na.exclude, stats::na.fail), identical,
                  logical(1), default)))
  if (!quick) return(eval(mf, env))
  mf$na.action <- quote(stats::na.pass)
  frame <- eval(mf, env)
  has_na <- any(vapply(frame, function(col) {
    miss <- is.na(col)
    is.logical(miss) && any(miss)
  }, logical(1)))
  if (!has_na) return(frame)
  mf$na.action <- NULL
  eval(mf, env)
}

# Drawing from the priors alone needs every one of them proper.
check_proper_priors <- function(pr, X, aux) {
  covered <- pr$proper
  flat_aux <- aux != "none" && identical(pr$record$prior_aux$dist, "flat")
  if (!all(covered) || flat_aux) {
    stop_arg("`prior_PD = TRUE` draws from the priors alone, which needs every prior ",
             "proper; ", if (!all(covered)) {
               paste0("the coefficients ", paste0("`", colnames(X)[!covered], "`",
                                                 collapse = ", "), " have flat priors")
             } else {
               paste0("the prior of ", aux, " is flat")
             }, " (`NULL`). Give them proper priors.")
  }
  invisible()
}

# The data of the model frame `mf` (terms `mt`) for the family `fam` of
# glm_family(): the model matrix, the response and its checks, the weights
# as given (`w`, 1 when none, `weighted` whether any were) and as the
# likelihood takes them (times the trials of a binomial), and the offset.
glm_frame_data <- function(mf, mt, fam, contrasts) {
  resp <- if (identical(fam$family, "ocat")) {
    ordered <- glm_ordered_response(stats::model.response(mf, "any"), fam$famdef$R)
    list(y = ordered$y, trials = 1, cbind = FALSE, proportion = FALSE, R = ordered$R)
  } else {
    glm_response(stats::model.response(mf, "any"), fam$family)
  }
  n <- length(resp$y)
  if (n < 1L) stop_arg("The model has no observations (after removing missing values).")
  w <- stats::model.weights(mf)
  weighted <- !is.null(w)
  if (weighted) {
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
  # Ordered categories take the place of the intercept with their cut
  # points, as brms's cumulative() does.
  if (identical(fam$family, "ocat")) X <- drop_intercept_column(X)
  if (ncol(X) < 1L) stop_arg("The model has no coefficients.")
  y <- resp$y
  check_response(y, fam$family)
  if (fam$aux != "none" && !is.null(builtin_family(fam$family)$aux$scale)) {
    check_scaled_response(y, fam$family, "")
  }
  if (builtin_family(fam$family)$trials) warn_fractional_binomial(y, weights)
  list(X = X, y = y, weights = weights, offset = off, w = w, weighted = weighted, resp = resp)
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
  mgcv_name <- if (is.character(family) && length(family) == 1L &&
                  family %in% c(mgcv_family_names, "student")) {
    family
  } else if (inherits(family, "family") && is.character(family$family) &&
             length(family$family) == 1L &&
             grepl(mgcv_family_pattern, family$family, ignore.case = TRUE)) {
    family$family
  }
  glm_family_refusal(family)
  famdef <- glm_sampled_family(family)
  if (!is.null(famdef)) {
    object <- famdef$object
    if (is.null(object)) object <- glm_family_object(famdef)
    return(list(family = famdef$family, aux = "none", theta = NULL, object = object,
                famdef = famdef))
  }
  if (!is.null(mgcv_name)) {
    stop_arg("mh_glm() does not sample the parameters of the family ", mgcv_name,
             ". Fit the model with mgcv::gam() and sample it with mh_gam(), which holds ",
             "them at mgcv's estimates, or give them to mh_sample() (family ",
             paste0("\"", mgcv_family_names, "\"", collapse = ", "), " with `theta`).")
  }
  if (is.character(family) && length(family) == 1L && !is.na(family)) {
    rec <- glm_name_family(family)
    if (is.null(rec)) {
      first <- unlist(lapply(builtin_families, function(f) f$glm_names[1L]))
      first <- first[!is.na(first)]
      stop_arg("`family` must be ", paste0("\"", first[-length(first)], "\"", collapse = ", "),
               " or \"", first[length(first)], "\", or a family object; got \"", family, "\".")
    }
    family <- rec$glm_object(NULL)
  }
  if (!inherits(family, "family")) {
    stop_arg("`family` must be a family object such as poisson(), a family function or ",
             "a family name, not ", describe(family), ".")
  }
  name <- family$family
  sampled <- sampled_object_family(family)
  if (!is.null(sampled)) {
    if (!identical(family$link, sampled$link)) {
      # the same family under another link (R/families-links.R)
      other <- Filter(function(f) isTRUE(f$linked) && identical(f$link, family$link) &&
                        identical(f$sampled_object_name, sampled$sampled_object_name),
                      builtin_families)
      if (!length(other)) {
        stop_arg("The negative binomial family needs the log, identity or sqrt link, not ",
                 family$link, ".")
      }
      sampled <- other[[1L]]
    }
    return(list(family = sampled$name, aux = sampled$aux$name, theta = NULL,
                object = family))
  }
  for (f in builtin_families) {
    if (!is.null(f$wrong_link) && f$object_name(name) && !identical(family$link, f$link) &&
        is.null(object_family(name, family$link))) {
      stop_arg(sprintf(f$wrong_link, family$link))
    }
  }
  ft <- check_family_theta(family, NULL)
  # A family object with a size fixes it: only the other families with an
  # auxiliary parameter sample it here.
  rec <- builtin_family(ft$family)
  aux <- if (!is.null(rec$aux) && !rec$theta) rec$aux$name else "none"
  list(family = ft$family, aux = aux, theta = ft$theta, object = family)
}

# The model's response as y, and trials that multiply the weights: a
# two-column matrix of successes and failures becomes proportions, a
# factor or logical binomial response 0/1.
glm_response <- function(y, family) {
  trials <- 1
  cbind_response <- FALSE
  if (is.null(y)) stop_arg("The formula has no response.")
  binomial <- builtin_family(family)$trials
  if (binomial) {
    if (is.matrix(y) && ncol(y) == 2L) {
      if (!is_num(unclass(y)) || !all_finite(y) || any(y < 0)) {
        stop_arg("A `cbind(successes, failures)` response must hold non-negative counts.")
      }
      trials <- as.double(y[, 1L] + y[, 2L])
      y <- ifelse(trials > 0, y[, 1L] / pmax(trials, 1), 0)
      cbind_response <- TRUE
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
  # A binomial response given as proportions takes its trials from the
  # weights.
  list(y = y, trials = trials, cbind = cbind_response,
       proportion = binomial && !cbind_response)
}

# stan_glm()'s sampler arguments: those that mean something here mapped to
# this package's, the rest accepted and ignored, anything else refused.
stan_glm_dots <- function(dots, no_n_draws, no_burnin, thin = 1L) {
  if (!length(dots)) return(list(QR = FALSE))
  nms <- names(dots)
  if (is.null(nms) || any(!nzchar(nms))) {
    stop_arg("Arguments in `...` of mh_glm() must be named (stan_glm()'s `iter`, ",
             "`warmup`, `seed`, ...).")
  }
  ignored <- c("refresh", "verbose", "open_progress", "model", "x", "y", "sparse",
               "adapt_delta", "algorithm", "mean_PPD", "show_messages",
               # the settings of Stan's sampler that stan_glm() passes on
               "control", "init", "init_r", "diagnostic_file", "sample_file", "save_warmup")
  known <- c("iter", "warmup", "seed", "QR", "prior_PD", ignored)
  bad <- setdiff(nms, known)
  if (length(bad)) {
    stop_arg("Unknown argument", if (length(bad) > 1L) "s", " of mh_glm(): ",
             paste0("`", bad, "`", collapse = ", "), ".")
  }
  if (!is.null(dots$algorithm) && !identical(dots$algorithm, "sampling")) {
    stop_arg("mh_glm() samples with Metropolis-Hastings only; `algorithm` must be ",
             "\"sampling\".")
  }
  out <- list(QR = FALSE)
  if (!is.null(dots$prior_PD)) {
    if (!isTRUE(dots$prior_PD) && !isFALSE(dots$prior_PD)) {
      stop_arg("`prior_PD` must be TRUE or FALSE.")
    }
    out$prior_PD <- dots$prior_PD
  }
  if (!is.null(dots$iter)) {
    iter <- check_count(dots$iter, "iter", 2L)
    warmup <- if (is.null(dots$warmup)) iter %/% 2L else check_count(dots$warmup, "warmup")
    if (warmup >= iter) stop_arg("`warmup` must be less than `iter`.")
    # as in Stan, the iterations after the warm-up are thinned to the draws
    by <- if (is_num(thin) && length(thin) == 1L && isTRUE(thin >= 1)) thin else 1
    if (no_n_draws) out$n_draws <- as.integer(ceiling((iter - warmup) / by))
    if (no_burnin) out$burnin <- warmup
  } else if (!is.null(dots$warmup) && no_burnin) {
    out$burnin <- check_count(dots$warmup, "warmup")
  }
  if (!is.null(dots$seed)) out$seed <- check_count(dots$seed, "seed")
  if (!is.null(dots$QR)) {
    if (!isTRUE(dots$QR) && !isFALSE(dots$QR)) stop_arg("`QR` must be TRUE or FALSE.")
    out$QR <- dots$QR
  }
  out
}

