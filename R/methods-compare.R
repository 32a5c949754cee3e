#' Model comparison: loo_compare(), loo_model_weights(), kfold() and the
#' leave-one-out predictions
#'
#' The comparison methods of rstanarm, with its names, arguments and
#' results, for results that hold their model ([mh_sample()], [mh_glm()],
#' [mh_gam()]):
#' * `loo_compare(fit1, fit2, ...)`: loo's comparison of the models' expected
#'   log predictive densities, best model first, with the differences and
#'   their standard errors. `criterion` picks `"loo"` (the default),
#'   `"waic"` or `"kfold"`; an estimate stored in the fit under that name
#'   (`fit$loo <- loo(fit)`, `fit$kfold <- kfold(fit)`) is used, and one that
#'   is not stored is computed, except K-fold cross-validation, which refits
#'   the model and must be run first. The models must have been fitted to the
#'   same observations of the same response. `detail = TRUE` prints each
#'   model's formula or call with the table. The objects of `loo()`,
#'   `waic()` and `kfold()` themselves may also be given.
#' * `loo_model_weights(fit1, fit2, ...)`: loo's stacking (or, with `method =
#'   "pseudobma"`, pseudo-BMA) weights of the models, from their `loo()`
#'   estimates (stored ones are used); other named arguments go to
#'   [loo::loo_model_weights()].
#' * `kfold(x, K = 10)`: exact K-fold cross-validation. The observations are
#'   split at random into `K` folds (or as `folds` says), and the model is
#'   sampled again `K` times, each time with the observations of one fold
#'   given weight 0, which leaves them out of the likelihood; the pointwise
#'   expected log predictive density of each left-out observation is then
#'   \eqn{\log \frac1S \sum_s p(y_i \mid \theta_s)}{log mean_s p(y_i | theta_s)}
#'   under the draws of the run that did not see it. Each run is the fit's
#'   own call again, with its controls and its `seed` if it was given one
#'   (as rstanarm's refits keep theirs); with `cores > 1` the runs go to at
#'   most `cores` forked processes at a time, each run's chains in turn
#'   (where processes cannot be forked, or the call gives a cluster `cl`,
#'   the runs go one after another, their chains on `cores` processes or on
#'   the cluster as [mh_sample()]'s do). Each run starts
#'   from a seed of its own drawn from the caller's stream, so the result is
#'   the same for any `cores` and reproducible from [set.seed()], and the
#'   caller's stream is left as after that one draw of `K` seeds. The
#'   warnings of runs on forked processes are not shown. The call's arguments are
#'   evaluated where `kfold()` is called. An [mh_gam()] fit keeps its
#'   smoothing parameters, as its own sampling does. The result has classes
#'   `"kfold"` and `"loo"`, with the `estimates` and `pointwise` of loo's
#'   objects (`elpd_kfold`, `p_kfold`, `kfoldic`), so that `loo_compare()`
#'   takes it; `save_fits = TRUE` keeps the runs in `fits`.
#' * `loo_predict()`, `loo_linpred()` and `loo_predictive_interval()`:
#'   leave-one-out expectations ([loo::E_loo()]) of `posterior_predict()`
#'   and of `posterior_linpred()`, by Pareto-smoothed importance sampling,
#'   as a list of `value` and `pareto_k` (`loo_predictive_interval()`: an
#'   observations x 2 matrix of central intervals in `value`).
#' * `logLik()`: as in brms, the draws x observations matrix of pointwise
#'   log-likelihoods that [log_lik()][log_lik.morvane_mh] gives, not a
#'   `"logLik"` object: a posterior has no single maximised likelihood.
#'
#' Weights that multiply the log-likelihood (other than 0 and 1) make
#' these estimates meaningless, and these functions then stop, as `loo()`
#' does (see [loo.morvane_mh()]). Observations of weight 0 are left out.
#'
#' The generics of `loo_compare()`, `loo_model_weights()` and `kfold()`
#' belong to the loo package and those of `loo_predict()`, `loo_linpred()`
#' and `loo_predictive_interval()` to rstantools.
#'
#' @param x,object Results of class `"morvane_mh"`.
#' @param ... For `loo_compare()` and `loo_model_weights()`, further results
#'   (or, for `loo_compare()`, objects of `loo()`, `waic()` or `kfold()`);
#'   named arguments of `loo_model_weights()` go to
#'   [loo::loo_model_weights()]. For `logLik()`, arguments of
#'   [log_lik()][log_lik.morvane_mh]. Otherwise not used.
#' @param criterion `"loo"`, `"kfold"` or `"waic"`.
#' @param detail Whether to print the models' formulas with the comparison.
#' @param cores For `loo_model_weights()`, passed to `loo()`; for `kfold()`,
#'   the number of processes the K runs share out.
#' @param K Number of folds.
#' @param folds Optional fold of each observation, whole numbers 1 to K
#'   (see `loo::kfold_split_random()`); `K` is then their number.
#' @param save_fits Whether to keep the K runs in the result.
#' @param type `"mean"`, `"var"` or `"quantile"`.
#' @param probs Probabilities of the quantiles, for `type = "quantile"`.
#' @param transform For `loo_linpred()`: `TRUE` for the mean rather than the
#'   linear predictor.
#' @param prob Probability mass of the central intervals.
#' @param psis_object The result of [loo::psis()] of the negated pointwise
#'   log-likelihood, computed when `NULL`.
#' @return `loo_compare()`: loo's `"compare.loo"` matrix; `loo_model_weights()`:
#'   loo's weights; `kfold()`: an object of classes `"kfold"` and `"loo"`;
#'   `loo_predict()`, `loo_linpred()`, `loo_predictive_interval()`: a list of
#'   `value` and `pareto_k`; `logLik()`: a draws x observations matrix.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   set.seed(3)
#'   d <- data.frame(x = rnorm(80), z = rnorm(80))
#'   d$y <- rpois(80, exp(0.3 + 0.5 * d$x))
#'   fit1 <- mh_glm(y ~ x, family = poisson, data = d, n_draws = 500, chains = 2)
#'   fit2 <- mh_glm(y ~ x + z, family = poisson, data = d, n_draws = 500, chains = 2)
#'   loo::loo_compare(fit1, fit2)
#'   loo::loo_model_weights(fit1, fit2)
#'   kf <- loo::kfold(fit1, K = 4)
#'   kf
#' }
#' @name morvane-compare-methods
NULL

#' @rdname morvane-compare-methods
#' @exportS3Method loo::loo_compare
loo_compare.morvane_mh <- function(x, ..., criterion = c("loo", "kfold", "waic"),
                                   detail = FALSE) {
  need_loo("loo_compare()")
  criterion <- match.arg(criterion)
  args <- c(list(x), list(...))
  labels <- model_labels(substitute(list(x, ...)), args)
  fits <- vapply(args, inherits, logical(1), "morvane_mh")
  bad <- !fits & !vapply(args, inherits, logical(1), "loo")
  if (any(bad)) {
    stop_arg("loo_compare() compares results of mh_sample(), mh_glm() or mh_gam(), or ",
             "objects of loo(), waic() or kfold(); argument ", which(bad)[1L], " is ",
             describe(args[[which(bad)[1L]]]), ".")
  }
  if (length(args) < 2L) {
    stop_arg("loo_compare() needs at least two models to compare.")
  }
  check_same_response(args[fits], labels[fits])
  loos <- lapply(args, function(a) if (inherits(a, "morvane_mh")) fit_criterion(a, criterion) else a)
  names(loos) <- labels
  out <- loo::loo_compare(loos)
  if (isTRUE(detail)) {
    attr(out, "morvane_models") <- vapply(args, model_description, "")
    names(attr(out, "morvane_models")) <- labels
    class(out) <- c("morvane_compare", class(out))
  }
  out
}

#' @rdname morvane-compare-methods
#' @export
print.morvane_compare <- function(x, ...) {
  models <- attr(x, "morvane_models")
  cat("Model formulas:\n")
  for (nm in names(models)) cat(" ", nm, ": ", models[[nm]], "\n", sep = "")
  cat("\n")
  attr(x, "morvane_models") <- NULL
  class(x) <- setdiff(class(x), "morvane_compare")
  print(x, ...)
  invisible(x)
}

#' @rdname morvane-compare-methods
#' @exportS3Method loo::loo_model_weights
loo_model_weights.morvane_mh <- function(x, ..., cores = getOption("mc.cores", 1)) {
  need_loo("loo_model_weights()")
  dots <- list(...)
  named <- if (is.null(names(dots))) rep(FALSE, length(dots)) else names(dots) != ""
  exprs <- as.list(substitute(list(...)))[-1L]
  args <- c(list(x), dots[!named])
  labels <- model_labels(as.call(c(quote(list), substitute(x), exprs[!named])), args)
  bad <- !vapply(args, inherits, logical(1), "morvane_mh")
  if (any(bad)) {
    stop_arg("loo_model_weights() weighs results of mh_sample(), mh_glm() or mh_gam(); ",
             "argument ", which(bad)[1L], " is ", describe(args[[which(bad)[1L]]]), ".")
  }
  if (length(args) < 2L) stop_arg("loo_model_weights() needs at least two models.")
  check_same_response(args, labels)
  loos <- lapply(args, function(a) {
    if (inherits(a$loo, "psis_loo")) a$loo else loo.morvane_mh(a, cores = cores)
  })
  names(loos) <- labels
  do.call(loo::loo_model_weights, c(list(loos), dots[named], list(cores = cores)))
}

#' @rdname morvane-compare-methods
#' @exportS3Method loo::kfold
kfold.morvane_mh <- function(x, K = 10, ..., folds = NULL, save_fits = FALSE,
                             cores = getOption("mc.cores", 1)) {
  need_loo("kfold()")
  refuse_weighted_loo(x, "kfold()")
  m <- model_of(x)
  n <- nrow(m$X)
  if (is.null(folds)) {
    K <- check_count(K, "K", 2L)
    if (K > n) stop_arg("`K` must be at most ", n, " (the number of observations), not ", K, ".")
    folds <- loo::kfold_split_random(K = K, N = n)
  } else {
    ok <- is_num(folds) && length(folds) == n && all_finite(folds) &&
      all(folds == round(folds)) && all(folds >= 1)
    if (!ok || !identical(sort(unique(as.integer(folds))), seq_len(max(folds)))) {
      stop_arg("`folds` must give the fold of each of the ", n, " observations as whole ",
               "numbers from 1 to K, each used, not ", describe(folds), ".")
    }
    folds <- as.integer(folds)
    K <- max(folds)
  }
  cores <- check_count(cores, "cores", 1L)
  caller <- parent.frame()
  X <- m$X
  if (!is.double(X)) storage.mode(X) <- "double"
  # Each refit starts from a seed of its own drawn here, so that it gives the
  # same draws in whichever process runs it, and the caller's stream goes
  # on from this draw whatever the refits (or a seed in their call) do.
  seeds <- sample.int(.Machine$integer.max, K)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(restore_seed(saved))
  # A call that sends its chains to a cluster keeps them there, the runs in
  # turn: forked runs would share the cluster's connections.
  parallel_folds <- cores > 1L && K > 1L && fork_available() && is.null(x$call$cl)
  refit_fold <- function(k) {
    set.seed(seeds[k])
    out <- which(folds == k)
    fit_k <- refit_without(x, folds != k, if (parallel_folds) 1L else cores, caller)
    ll <- log_lik_rows(fit_k, coef_draws(fit_k), X[out, , drop = FALSE], m$offset[out],
                       m$y[out], m$weights[out])
    list(elpd = log_mean_exp_columns(ll), fit = if (isTRUE(save_fits)) fit_k)
  }
  runs <- if (parallel_folds) {
    forked_folds(refit_fold, K, cores)
  } else {
    lapply(seq_len(K), refit_fold)
  }
  elpd <- numeric(n)
  fits <- vector("list", K)
  for (k in seq_len(K)) {
    out <- which(folds == k)
    elpd[out] <- runs[[k]]$elpd
    if (isTRUE(save_fits)) fits[[k]] <- list(fit = runs[[k]]$fit, omitted = out)
  }
  kept <- m$weights != 0
  elpd <- elpd[kept]
  pointwise <- cbind(elpd_kfold = elpd, p_kfold = NA_real_, kfoldic = -2 * elpd)
  nk <- length(elpd)
  se <- sqrt(nk * stats::var(elpd))
  estimates <- cbind(Estimate = c(sum(elpd), NA, -2 * sum(elpd)),
                     SE = c(se, NA, 2 * se))
  rownames(estimates) <- colnames(pointwise)
  res <- list(estimates = estimates, pointwise = pointwise)
  if (isTRUE(save_fits)) res$fits <- fits
  structure(res, class = c("kfold", "loo"), K = K, dims = c(nrow(x$draws), nk),
            model_name = deparse(substitute(x))[1L])
}

#' @rdname morvane-compare-methods
#' @importFrom stats logLik
#' @export
logLik.morvane_mh <- function(object, ...) log_lik.morvane_mh(object, ...)

#' @rdname morvane-compare-methods
#' @exportS3Method rstantools::loo_predict
loo_predict.morvane_mh <- function(object, type = c("mean", "var", "quantile"), probs = 0.5,
                                   ..., psis_object = NULL) {
  type <- match.arg(type)
  yrep <- posterior_predict.morvane_mh(object)
  loo_expectation(object, yrep, type, probs, psis_object)
}

#' @rdname morvane-compare-methods
#' @exportS3Method rstantools::loo_linpred
loo_linpred.morvane_mh <- function(object, type = c("mean", "var", "quantile"), probs = 0.5,
                                   transform = FALSE, ..., psis_object = NULL) {
  type <- match.arg(type)
  lp <- posterior_linpred.morvane_mh(object, transform = transform)
  loo_expectation(object, lp, type, probs, psis_object)
}

#' @rdname morvane-compare-methods
#' @exportS3Method rstantools::loo_predictive_interval
loo_predictive_interval.morvane_mh <- function(object, prob = 0.9, ..., psis_object = NULL) {
  prob <- check_prob(prob, "prob")
  probs <- c((1 - prob) / 2, (1 + prob) / 2)
  r <- loo_predict.morvane_mh(object, type = "quantile", probs = probs,
                              psis_object = psis_object)
  value <- t(r$value)
  colnames(value) <- paste0(100 * probs, "%")
  list(value = value, pareto_k = r$pareto_k)
}

need_loo <- function(what) {
  if (!requireNamespace("loo", quietly = TRUE)) stop_arg(what, " needs the loo package.")
}

# The names the models are shown by: the arguments as the caller wrote them
# where they are names, "model1", "model2", ... otherwise.
model_labels <- function(call, args) {
  exprs <- as.list(call)[-1L]
  labels <- vapply(seq_along(args), function(i) {
    e <- if (i <= length(exprs)) exprs[[i]]
    if (is.name(e)) as.character(e) else paste0("model", i)
  }, "")
  make.unique(labels)
}

# Comparisons of predictive densities only mean something on the same data.
check_same_response <- function(fits, labels) {
  if (length(fits) < 2L) return(invisible())
  ys <- lapply(fits, function(f) {
    m <- model_of(f)
    keep <- m$weights != 0
    observed_response(f)[keep]
  })
  for (i in seq_along(ys)[-1L]) {
    if (length(ys[[i]]) != length(ys[[1L]]) || any(ys[[i]] != ys[[1L]])) {
      stop_arg("The models ", labels[1L], " and ", labels[i], " were not fitted to the ",
               "same observations of the same response (", length(ys[[1L]]), " and ",
               length(ys[[i]]), " observations", if (length(ys[[i]]) == length(ys[[1L]])) {
                 paste0(", ", sum(ys[[i]] != ys[[1L]]), " of them differing")
               }, "); loo_compare() compares models of the same data.")
    }
  }
  invisible()
}

# The fit's estimate under `criterion`: the one stored in it, else computed
# (K-fold cross-validation refits the model, so it is never run unasked).
fit_criterion <- function(fit, criterion) {
  stored <- fit[[criterion]]
  if (inherits(stored, "loo")) return(stored)
  switch(criterion,
         loo = loo.morvane_mh(fit),
         waic = waic.morvane_mh(fit),
         kfold = stop_arg("loo_compare(criterion = \"kfold\") needs the K-fold estimates ",
                          "stored in the fits: run `fit$kfold <- kfold(fit)` for each ",
                          "first (it samples each model K times again)."))
}

model_description <- function(fit) {
  f <- if (!is.null(fit$glm$formula)) fit$glm$formula else fit$gam$formula
  if (!is.null(f)) return(paste(deparse(f, width.cutoff = 500L), collapse = " "))
  paste(deparse(fit$call, width.cutoff = 500L), collapse = " ")
}

# log(mean(exp(v))) of each column, without overflow.
log_mean_exp_columns <- function(ll) {
  mx <- apply(ll, 2L, max)
  mx[!is.finite(mx)] <- 0
  mx + log(colMeans(exp(sweep(ll, 2L, mx))))
}

# The fit sampled again with the observations outside `keep` given weight
# 0: the fit's call evaluated again where kfold() was called, with the
# weights, or the data's or the mgcv fit's weights, changed and the run's
# chains on `cores` processes.
refit_without <- function(x, keep, cores, caller) {
  call <- x$call
  env <- new.env(parent = caller)
  m <- model_of(x)
  if (!is.null(x$gam)) {
    gam <- x$gam
    attr(gam, "morvane_fold_keep") <- as.double(keep)
    env$.morvane_gam <- gam
    call$object <- quote(.morvane_gam)
  } else if (inherits(x, "morvane_glm")) {
    data <- x$glm$data
    if (is.null(data) || !is.data.frame(data)) {
      stop_arg("kfold() samples the model again from its data: the mh_glm() fit must have ",
               "been given its `data` as a data frame.")
    }
    used <- match(rownames(x$model_frame), rownames(data))
    if (anyNA(used) || length(used) != length(keep)) {
      stop_arg("kfold() could not match the rows of the model to the rows of its `data`.")
    }
    w_data <- rep(1, nrow(data))
    w_data[used[!keep]] <- 0
    data$.morvane_fold_weight <- w_data
    env$.morvane_data <- data
    call$data <- quote(.morvane_data)
    call$weights <- if (is.null(call$weights)) quote(.morvane_fold_weight) else {
      bquote(.morvane_fold_weight * (.(call$weights)))
    }
  } else {
    env$.morvane_weights <- m$weights * keep
    call$weights <- quote(.morvane_weights)
  }
  call$cores <- cores
  call$progress <- FALSE
  tryCatch(eval(call, env), error = function(e) {
    stop_arg("kfold() could not sample the model again from its call (",
             paste(deparse(x$call, width.cutoff = 60L)[1L], collapse = ""), "...): ",
             conditionMessage(e), " Call kfold() where the call's arguments can be found.")
  })
}

# fold_run(k) for k in 1..K, each on a forked process, at most `cores` at a
# time, their values in the order of k. The workers are the chains' (see
# R/exec-fork.R): forked with interrupts held, their errors returned rather
# than run on in the child, and none left alive when this returns, whether
# by an error or an interrupt here. The first error of a run is raised here.
forked_folds <- function(fold_run, K, cores) {
  values <- vector("list", K)
  jobs <- list() # by fold, the running ones
  forked <- integer()
  on.exit({
    stop_jobs(jobs)
    end_lingering_workers(forked)
  })
  next_k <- 1L
  while (next_k <= K || length(jobs)) {
    while (next_k <= K && length(jobs) < cores) {
      k <- next_k
      with_interrupts_held({
        job <- parallel::mcparallel(forked_worker(fold_run(k)), mc.set.seed = FALSE,
                                    silent = TRUE)
        jobs[[as.character(k)]] <- job
        forked <- c(forked, job$pid)
      })
      next_k <- next_k + 1L
    }
    got <- collect_jobs(jobs, 0.2)
    for (pid in names(got)) {
      key <- names(jobs)[vapply(jobs, function(j) identical(as.character(j$pid), pid), NA)]
      jobs[[key]] <- NULL
      r <- got[[pid]]
      if (!is.list(r)) {
        stop_arg("kfold(): the process of fold ", key, " ended without returning its run ",
                 "(it was killed, or ran out of memory).")
      }
      if (!is.null(r$error)) stop(worker_error(r$error))
      values[[as.integer(key)]] <- r
    }
  }
  values
}

fork_available <- function() .Platform$OS.type != "windows"

# E_loo() of the draws x observations matrix `d` (observations of weight 0
# left out), with the PSIS weights of the fit's pointwise log-likelihood.
loo_expectation <- function(object, d, type, probs, psis_object) {
  need_loo("Leave-one-out predictions")
  refuse_weighted_loo(object, "Leave-one-out prediction")
  keep <- model_of(object)$weights != 0
  if (!all(keep)) d <- d[, keep, drop = FALSE]
  ll <- pointwise_log_lik(object)
  if (is.null(psis_object)) {
    r_eff <- loo::relative_eff(exp(ll), chain_id = object$chain)
    psis_object <- suppressWarnings(loo::psis(-ll, r_eff = r_eff))
  }
  type <- if (type == "var") "variance" else type
  r <- loo::E_loo(d, psis_object, type = type, probs = probs, log_ratios = -ll)
  list(value = r$value, pareto_k = r$pareto_k)
}
