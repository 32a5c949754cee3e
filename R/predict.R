#' Posterior predictions, predictive draws and pointwise log-likelihoods
#'
#' For results that hold their model, those of [mh_sample()] and
#' [mh_gam()], these methods turn the draws of the coefficients into draws
#' of other quantities, each a matrix with one row per stored draw (chains
#' stacked as in `x$draws`) and one column per observation:
#' * `predict()` and `posterior_linpred()`: the linear predictor
#'   \eqn{X\beta + \mathrm{offset}}{X beta + offset} (`type = "link"`,
#'   `transform = FALSE`) or the mean \eqn{g^{-1}}{g^-1} of it
#'   (`type = "response"`, `transform = TRUE`);
#' * `posterior_epred()`: the mean of the response;
#' * `posterior_predict()`: responses simulated from the family given each
#'   draw: gaussian with variance `scale / weights`, poisson, binomial as
#'   numbers of successes out of the numbers of trials (`weights`, which must
#'   then be whole; with weights 1 these are the 0/1 outcomes; new rows of a
#'   model with a `cbind(successes, failures)` response take their trials
#'   from those columns of `newdata`, or from `weights`; a binomial model
#'   fitted to numbers of trials other than 1 refuses new rows without
#'   them, as rstanarm does), as rstanarm
#'   returns them for a `cbind(successes, failures)` response, Gamma with
#'   shape `weights / scale` (mgcv's scale is the dispersion
#'   \eqn{\phi}{phi}, the shape \eqn{1/\phi}{1/phi}), and the negative
#'   binomial with size `theta` (`NA` for rows of weight 0). Where the result
#'   holds draws of sigma, the gamma shape or theta (`x$aux`), each draw's
#'   own value is used, here and in `log_lik()`;
#' * `log_lik()`: the log-likelihood of each observation of the fit with its
#'   full normalising constant, `dnorm(log = TRUE)`, `dpois()`, `dbinom()`,
#'   `dgamma()` and `dnbinom()` with the same scale, weights and theta, so
#'   that `loo::loo(log_lik(x))` gives the PSIS-LOO estimate. Prior weights
#'   multiply the poisson and negative binomial terms, are the numbers of
#'   trials of the binomial and, with a fixed scale, divide the gaussian and
#'   Gamma dispersions. Where the chain sampled the gaussian sigma or the
#'   Gamma shape ([mh_glm()], or [mh_sample()] without `scale`), they
#'   multiply those log densities instead, \eqn{w_i \log f(y_i)}{w_i log f(y_i)}
#'   with the draw's sigma or shape, because that is the likelihood the
#'   chain sampled (rstanarm's convention); such terms with weights other
#'   than 0 and 1 are not predictive densities, and `loo()` and `waic()`
#'   refuse them (see [loo.morvane_mh()]). Observations of weight 0
#'   contribute 0. The sum of a row differs from the sampler's
#'   log-likelihood only by terms free of the sampled parameters.
#'
#' `newdata` is a data frame for an [mh_gam()] result, from which mgcv's
#' `predict(fit, newdata, type = "lpmatrix")` builds the model matrix and the
#' offset of the formula; `terms` and `exclude` select or drop terms as they
#' do in `mgcv::predict.gam()`. For an [mh_sample()] result, `newdata` is a
#' model matrix with the columns of `X` (matched by name when both have
#' names, in which case a name that is missing or extra is an error; a data
#' frame whose columns are all numeric serves as such a matrix). `terms` and
#' `exclude` labels that are not terms of the fit are an error. Without
#' `newdata` the fit's own data are used. `offset` adds to
#' the linear predictor of `newdata`, and `weights` are the prior weights of
#' its rows (numbers of trials for the binomial), 1 by default.
#'
#' `log_lik(newdata = )` gives the pointwise log-likelihood of new rows: their
#' responses come as `y` (numbers of successes for the binomial, as
#' `posterior_predict()` returns them) or, for an [mh_gam()] result, from
#' `newdata` by the formula's response, whose `cbind(successes, failures)`
#' also gives the numbers of trials; `weights` are the rows' prior weights.
#'
#' `draws` (as in rstanarm) keeps that many of the posterior draws, picked at
#' random without replacement; `seed` is passed to [set.seed()] first.
#'
#' The generics `posterior_linpred()`, `posterior_epred()`,
#' `posterior_predict()` and `log_lik()` belong to the rstantools package:
#' call them as `rstantools::posterior_predict(x)`, or after
#' `library(rstantools)` (or a package that re-exports them, such as
#' rstanarm or brms).
#'
#' @param object An object of class `"morvane_mh"` from [mh_sample()] or
#'   [mh_gam()].
#' @param newdata Data to predict for; see Details. `NULL` uses the fit's
#'   data.
#' @param type `"link"` for the linear predictor, `"response"` for the mean.
#' @param terms,exclude For [mh_gam()] results, the term labels to keep or to
#'   leave out, as in `mgcv::predict.gam()`.
#' @param offset Offset added to the linear predictor of `newdata`: a number
#'   or one value per row.
#' @param transform For `posterior_linpred()`, `TRUE` to return the mean.
#' @param draws Number of posterior draws to use, picked at random; `NULL`
#'   (the default) uses all.
#' @param seed Optional seed for [set.seed()], called before anything is
#'   drawn.
#' @param weights For `posterior_predict()` and `log_lik()`, prior weights
#'   of the rows of `newdata` (numbers of trials for the binomial); without
#'   `newdata` the fit's own weights are used.
#' @param y For `log_lik()` with `newdata`: the responses of its rows.
#' @param ... Not used.
#' @return A numeric matrix, draws x observations.
#' @examples
#' set.seed(9)
#' X <- cbind("(Intercept)" = 1, x = rnorm(50))
#' y <- rpois(50, exp(X %*% c(0.5, 0.3)))
#' fit <- glm(y ~ X - 1, family = poisson)
#' draws <- mh_sample(X, y, "poisson", coef(fit), vcov(fit), n_draws = 500)
#' mu <- predict(draws, newdata = cbind(1, c(-1, 0, 1)), type = "response")
#' apply(mu, 2, quantile, c(0.025, 0.975))
#' if (requireNamespace("rstantools", quietly = TRUE)) {
#'   yrep <- rstantools::posterior_predict(draws)
#'   ll <- rstantools::log_lik(draws)
#'   if (requireNamespace("loo", quietly = TRUE)) print(loo::loo(draws))
#' }
#' @export
predict.morvane_mh <- function(object, newdata = NULL, type = c("link", "response"),
                               terms = NULL, exclude = NULL, offset = NULL, ...) {
  type <- match.arg(type)
  linear_predictor_draws(object, newdata, terms, exclude, offset,
                         response = type == "response")
}

#' @rdname predict.morvane_mh
#' @exportS3Method rstantools::posterior_linpred
posterior_linpred.morvane_mh <- function(object, transform = FALSE, newdata = NULL,
                                         draws = NULL, offset = NULL, terms = NULL,
                                         exclude = NULL, ...) {
  object <- select_draws(object, draws)
  predict.morvane_mh(object, newdata, if (isTRUE(transform)) "response" else "link",
                     terms = terms, exclude = exclude, offset = offset)
}

#' @rdname predict.morvane_mh
#' @exportS3Method rstantools::posterior_epred
posterior_epred.morvane_mh <- function(object, newdata = NULL, draws = NULL, offset = NULL,
                                       ...) {
  predict.morvane_mh(select_draws(object, draws), newdata, "response", offset = offset)
}

#' @rdname predict.morvane_mh
#' @exportS3Method rstantools::posterior_predict
posterior_predict.morvane_mh <- function(object, newdata = NULL, draws = NULL, offset = NULL,
                                         weights = NULL, seed = NULL, ...) {
  if (!is.null(seed)) set.seed(seed)
  object <- select_draws(object, draws)
  m <- model_of(object)
  if (is.null(newdata) && !is.null(weights)) {
    stop_arg("`weights` applies to `newdata`; the fit's own prior weights are used ",
             "without it.")
  }
  rows <- prediction_rows(object, newdata, NULL, NULL, offset)
  rec <- builtin_family(m$family)
  if (!is.null(newdata) && is.null(weights) && rec$trials) {
    weights <- newdata_trials(object, newdata)
    if (is.null(weights)) require_trials(object, "posterior_predict()")
  }
  w <- if (is.null(newdata)) m$weights else new_weights(weights, nrow(rows$X))
  if (isTRUE(rec$extended)) {
    B <- coef_draws(object)
    eta <- by_dense_rows(rows$X, function(Xb, i) {
      linear_predictor_draws_cpp(B, Xb, rows$offset[i], 0L, FALSE)
    })
    W <- matrix(w, nrow(eta), ncol(eta), byrow = TRUE)
    st <- family_theta_draws(object)
    yrep <- if (is.null(st)) {
      matrix(rec$simulate(eta, W, m$scale, m$theta), nrow(eta), ncol(eta))
    } else {
      by_draw_family(eta, W, st, function(e, w, scale, theta) rec$simulate(e, w, scale, theta))
    }
    yrep[W == 0] <- NA_real_
    dimnames(yrep) <- list(NULL, rownames(rows$X))
    return(yrep)
  }
  if (rec$trials) check_whole_trials(w, is.null(newdata))
  st <- draw_scale_theta(object)
  theta <- st$theta
  theta[is.na(theta)] <- 1
  X <- rows$X
  # The means of each block of rows are made and drawn from in one pass,
  # entry by entry in storage order, as R's vectorised generators would
  # draw them from the whole matrix of means.
  B <- coef_draws(object)
  yrep <- by_dense_rows(X, function(Xb, i) {
    simulate_draws_cpp(B, Xb, rows$offset[i], rec$code, as.double(w[i]), as.double(st$scale),
                       as.double(theta))
  })
  dimnames(yrep) <- list(NULL, rownames(X))
  yrep
}

# Whether the binomial fit counts successes out of numbers of trials other
# than 1: a cbind(successes, failures) response, or weights that are trials.
has_trials <- function(object) {
  f <- if (!is.null(object$glm$formula)) object$glm$formula else object$gam$formula
  cbind_response <- isTRUE(object$glm$trials_response) ||
    (!is.null(f) && length(f) == 3L && is.call(f[[2L]]) && identical(f[[2L]][[1L]], quote(cbind)))
  w <- model_of(object)$weights
  cbind_response || any(w != 0 & w != 1)
}

# New rows of a model of successes out of several trials have no default
# number of trials: one trial would be a different experiment.
require_trials <- function(object, what) {
  if (!has_trials(object)) return(invisible())
  f <- if (!is.null(object$glm$formula)) object$glm$formula else object$gam$formula
  lhs <- if (!is.null(f) && length(f) == 3L) f[[2L]]
  cols <- if (is.call(lhs) && identical(lhs[[1L]], quote(cbind))) {
    vapply(as.list(lhs)[-1L], function(e) paste(deparse(e), collapse = " "), "")
  }
  stop_arg(what, " with `newdata` of a binomial model fitted to numbers of trials needs ",
           "the trials of the new rows: ",
           if (length(cols)) {
             paste0("give the columns ", paste0("`", cols, "`", collapse = " and "),
                    " of the response ", paste(deparse(lhs), collapse = " "),
                    " in `newdata`, or the numbers of trials as `weights`.")
           } else {
             "give them as `weights`."
           })
}

# The numbers of trials of new rows of a model with a cbind(successes,
# failures) response, when `newdata` holds both columns (as rstanarm reads
# them); NULL otherwise, for the default of one trial per row.
newdata_trials <- function(object, newdata) {
  if (!is.data.frame(newdata)) return(NULL)
  f <- if (!is.null(object$glm$formula)) object$glm$formula else object$gam$formula
  if (is.null(f) || length(f) < 3L) return(NULL)
  resp <- tryCatch(eval(f[[2L]], newdata, environment(f)), error = function(e) NULL)
  if (is.matrix(resp) && ncol(resp) == 2L) as.numeric(rowSums(resp)) else NULL
}

# Binomial responses are simulated as numbers of successes out of the
# numbers of trials, so the trials must be whole: a fractional number of
# trials has no sampling distribution to draw from.
check_whole_trials <- function(w, own) {
  bad <- which(abs(w - round(w)) > 1e-8 * pmax(1, w))
  if (length(bad)) {
    stop_arg("posterior_predict() of a binomial model draws numbers of successes out of ",
             "the numbers of trials (", if (own) "the fit's prior weights" else "`weights`",
             "), which must be whole; ", length(bad), " of them are not (the first, row ",
             bad[1L], ", is ", format(w[bad[1L]]), ").",
             if (own) " Use posterior_epred() for the expected proportions.")
  }
}

# The result restricted to `draws` rows picked at random (all when NULL), as
# rstanarm's `draws` argument does.
select_draws <- function(object, draws) {
  if (is.null(draws)) return(object)
  S <- nrow(object$draws)
  ok <- is_num(draws) && length(draws) == 1L && is.finite(draws) && draws == round(draws) &&
    draws >= 1
  if (!ok || draws > S) {
    stop_arg("`draws` must be a whole number between 1 and ", S, " (the number of ",
             "posterior draws), not ", describe_value(draws), ".")
  }
  keep <- sort(sample.int(S, draws))
  object$draws <- object$draws[keep, , drop = FALSE]
  object$chain <- object$chain[keep]
  object
}

#' @rdname predict.morvane_mh
#' @exportS3Method rstantools::log_lik
log_lik.morvane_mh <- function(object, newdata = NULL, offset = NULL, weights = NULL,
                               y = NULL, ...) {
  m <- model_of(object)
  rec <- builtin_family(m$family)
  if (is.null(newdata)) {
    if (!is.null(y) || !is.null(weights)) {
      stop_arg("`y` and `weights` apply to `newdata`; the fit's own are used without it.")
    }
    rows <- prediction_rows(object, NULL, NULL, NULL, offset)
    y <- m$y
    w <- m$weights
  } else {
    rows <- prediction_rows(object, newdata, NULL, NULL, offset)
    n <- nrow(rows$X)
    resp <- newdata_response(object, newdata, y)
    if (rec$trials && is.null(weights) && is.null(resp$weights)) {
      require_trials(object, "log_lik()")
    }
    w <- new_weights(if (is.null(weights)) resp$weights else weights, n)
    y <- resp$y
    if (length(y) != n) {
      stop_arg("`y` must have ", n, " values (one per row of `newdata`), not ",
               length(y), ".")
    }
    # New binomial responses are counts of successes, as posterior_predict()
    # gives them; the density takes the proportion.
    if (rec$trials) y <- ifelse(w > 0, y / w, 0)
    check_response(y[w > 0], m$family)
  }
  ll <- log_lik_rows(object, coef_draws(object), rows$X, rows$offset, y, w)
  dimnames(ll) <- list(NULL, rownames(rows$X))
  ll
}

# Whether the prior weights multiply each observation's log density, as in
# a chain that sampled the gaussian sigma or the Gamma shape (the
# likelihood sum w_i log f(y_i) that rstanarm uses), rather than dividing
# the dispersion, as they do for a fixed scale (mgcv's convention).
multiplied_weights <- function(object) {
  length(aux_names(object)) > 0L &&
    !is.null(builtin_family(model_of(object)$family)$aux$scale)
}

# The pointwise log-likelihood of the rows X (with their offsets, responses
# y and weights w) under the draws B of the coefficients, in compiled code
# that builds no draws x rows temporaries; with `relative_eff`, the number
# of chains (stored one after another), the relative efficiency of the
# exponentiated log-likelihoods of each row instead, as loo computes it.
log_lik_rows <- function(object, B, X, off, y, w, relative_eff = NULL) {
  m <- model_of(object)
  rec <- builtin_family(m$family)
  if (isTRUE(rec$extended)) {
    # (their relative efficiencies are loo's: a NaN hands a row to it)
    if (!is.null(relative_eff)) return(rep(NaN, nrow(X)))
    eta <- by_dense_rows(X, function(Xb, i) {
      linear_predictor_draws_cpp(B, Xb, as.double(off[i]), 0L, FALSE)
    })
    Y <- matrix(as.double(y), nrow(eta), ncol(eta), byrow = TRUE)
    W <- matrix(as.double(w), nrow(eta), ncol(eta), byrow = TRUE)
    ll <- matrix(0, nrow(eta), ncol(eta))
    live <- W != 0
    st <- family_theta_draws(object)
    if (is.null(st)) {
      ll[live] <- rec$log_density(Y[live], eta[live], W[live], m$scale, m$theta)
    } else {
      ll[] <- by_draw_family(eta, W, st, function(e, w, scale, theta) {
        out <- numeric(length(e))
        on <- w != 0
        out[on] <- rec$log_density(y[on], e[on], w[on], scale, theta)
        out
      })
    }
    return(ll)
  }
  st <- draw_scale_theta(object)
  theta <- st$theta
  theta[is.na(theta)] <- 1
  bt <- if (rec$trials) binomial_terms(y, w) else list(succ = numeric(), fail = numeric(),
                                                       lconst = numeric())
  if (!is.null(relative_eff)) {
    return(drop(by_dense_rows(X, function(Xb, i) {
      rbind(pointwise_relative_eff_cpp(B, Xb, as.double(off[i]), as.double(y[i]),
                                       as.double(w[i]), rec$code, as.double(st$scale),
                                       as.double(theta), multiplied_weights(object),
                                       if (rec$trials) bt$succ[i] else bt$succ,
                                       if (rec$trials) bt$fail[i] else bt$fail,
                                       if (rec$trials) bt$lconst[i] else bt$lconst,
                                       relative_eff))
    })))
  }
  by_dense_rows(X, function(Xb, i) {
    pointwise_log_lik_cpp(B, Xb, as.double(off[i]), as.double(y[i]), as.double(w[i]), rec$code,
                          as.double(st$scale), as.double(theta), multiplied_weights(object),
                          if (rec$trials) bt$succ[i] else bt$succ,
                          if (rec$trials) bt$fail[i] else bt$fail,
                          if (rec$trials) bt$lconst[i] else bt$lconst)
  })
}

# f(Xb, i) for the rows i of X as the dense matrix Xb: in one call for a
# dense X, and for a sparse one over blocks of rows of about 2^20 entries,
# each made dense in turn, so that the whole matrix never is. The blocks'
# results (draws x rows) are bound in the order of the rows.
by_dense_rows <- function(X, f) {
  if (!is_sparse_matrix(X)) {
    if (!is.double(X)) storage.mode(X) <- "double"
    return(f(X, seq_len(nrow(X))))
  }
  n <- nrow(X)
  size <- max(1L, floor(2^20 / max(1L, ncol(X))))
  firsts <- if (n > 0L) seq(1L, n, by = size) else integer()
  parts <- lapply(firsts, function(first) {
    i <- first:min(n, first + size - 1L)
    f(as.matrix(X[i, , drop = FALSE]), i)
  })
  if (!length(parts)) return(f(matrix(0, 0, ncol(X)), integer()))
  do.call(cbind, parts)
}

# The binomial density of k = w y successes out of w trials as
# lconst + succ log(mu) + fail log(1 - mu): dbinom()'s for whole numbers,
# with the binomial coefficient written through lgamma() where they are not
# whole, as mgcv allows.
binomial_terms <- function(y, w) {
  k <- w * y
  whole <- abs(w - round(w)) < 1e-8 & abs(k - round(k)) < 1e-8
  n <- ifelse(whole, round(w), w)
  k <- ifelse(whole, round(k), k)
  lconst <- ifelse(whole, lchoose(n, k), lgamma(n + 1) - lgamma(k + 1) - lgamma(n - k + 1))
  list(succ = as.double(k), fail = as.double(n - k), lconst = as.double(lconst))
}

model_of <- function(object) {
  if (!is.null(object$shards)) {
    stop_arg("`object` was sampled on rows sharded over the nodes of a cluster, which ",
             "keep them: its predictions and pointwise log-likelihoods need the data. ",
             "Compute them on each node from the draws (`object$draws`) and that node's ",
             "rows.")
  }
  if (is.null(object$model)) {
    stop_arg("`object` holds no model matrix: predictions and log-likelihoods need a ",
             "result of mh_sample() or mh_gam(), not of mh_sample_loglik().")
  }
  object$model
}

# Draws x rows of X beta + offset (or of the mean, with `response`) for the
# fit's data or `newdata`.
linear_predictor_draws <- function(object, newdata, terms, exclude, offset,
                                   response = FALSE) {
  m <- model_of(object)
  rows <- prediction_rows(object, newdata, terms, exclude, offset)
  X <- rows$X
  B <- coef_draws(object)
  rec <- builtin_family(m$family)
  if (isTRUE(rec$extended)) {
    # The means of mgcv's families depend on theta (the expected category
    # for ordered categories).
    eta <- by_dense_rows(X, function(Xb, i) {
      linear_predictor_draws_cpp(B, Xb, rows$offset[i], 0L, FALSE)
    })
    st <- family_theta_draws(object)
    if (response && is.null(st)) eta[] <- rec$mean(eta, m$theta)
    if (response && !is.null(st)) {
      eta[] <- by_draw_family(eta, eta, st, function(e, w, scale, theta) rec$mean(e, theta))
    }
  } else {
    eta <- by_dense_rows(X, function(Xb, i) {
      linear_predictor_draws_cpp(B, Xb, rows$offset[i], rec$code, response)
    })
  }
  dimnames(eta) <- list(NULL, rownames(X))
  eta
}

# The model matrix and the offset (one value per row) of the fit's data or
# of `newdata`.
prediction_rows <- function(object, newdata, terms, exclude, offset) {
  m <- model_of(object)
  if (!is.null(object$gam)) {
    if (is.null(newdata) && is.null(terms) && is.null(exclude)) {
      X <- m$X
      off <- m$offset
    } else {
      X <- gam_lpmatrix(object$gam, newdata, terms, exclude, nrow(m$X))
      off <- attr(X, "model.offset")
      if (is.null(newdata)) off <- m$offset
    }
  } else {
    if (!is.null(terms) || !is.null(exclude)) {
      stop_arg("`terms` and `exclude` apply to results of mh_gam(); for a model ",
               "matrix, set the columns to leave out to 0 in `newdata`.")
    }
    X <- if (is.null(newdata)) m$X else if (!is.null(object$glm)) {
      glm_model_matrix(object, newdata)
    } else new_model_matrix(newdata, m$X)
    off <- if (is.null(newdata)) m$offset else attr(X, "model.offset")
  }
  n <- nrow(X)
  if (is.null(off)) off <- 0
  if (!is.null(newdata) && !is.null(offset)) {
    if (!is_num(offset) || !(length(offset) %in% c(1L, n)) || !all_finite(offset)) {
      stop_arg("`offset` must be a finite number or ", n, " finite numbers (one per row ",
               "of `newdata`), not ", describe(offset), ".")
    }
    off <- off + offset
  } else if (!is.null(offset)) {
    stop_arg("`offset` applies to `newdata`; the fit's own offset is used without it.")
  }
  list(X = X, offset = rep_len(as.double(off), n))
}

gam_lpmatrix <- function(gam, newdata, terms, exclude, n_fit) {
  if (!requireNamespace("mgcv", quietly = TRUE)) {
    stop_arg("The mgcv package is needed to build the model matrix from the fit.")
  }
  if (!is.null(newdata) && !is.data.frame(newdata) && !is.list(newdata)) {
    stop_arg("`newdata` must be a data frame with the model's variables, not ",
             describe(newdata), ".")
  }
  check_gam_term_labels(gam, terms, exclude)
  if (!is.null(newdata)) check_gam_newdata(gam, newdata)
  args <- list(gam, type = "lpmatrix", terms = terms, exclude = exclude)
  if (!is.null(newdata)) args$newdata <- newdata
  X <- do.call(stats::predict, args)
  if (is.null(newdata) && nrow(X) != n_fit) {
    # A fit with na.action = na.exclude pads the rows it dropped with NA.
    off <- attr(X, "model.offset")
    kept <- stats::complete.cases(X)
    X <- X[kept, , drop = FALSE]
    if (!is.null(off)) attr(X, "model.offset") <- off[kept]
  }
  X
}

# The variables and factor levels of `newdata` against those of the fit,
# with the messages of glm_model_matrix(): mgcv's predict() only warns about
# a missing variable or an unseen level and then fails somewhere inside.
check_gam_newdata <- function(gam, newdata) {
  vars <- all.vars(gam$pred.formula)
  missing <- setdiff(vars, names(newdata))
  if (length(missing)) {
    stop_arg("`newdata` does not give the model's variable", if (length(missing) > 1L) "s",
             " ", paste0("`", missing, "`", collapse = ", "), " (it needs ",
             paste0("`", vars, "`", collapse = ", "), ").")
  }
  for (v in intersect(vars, names(gam$model))) {
    known <- levels(gam$model[[v]])
    if (is.null(known) || !(is.factor(newdata[[v]]) || is.character(newdata[[v]]))) next
    new <- unique(as.character(newdata[[v]]))
    unseen <- setdiff(new[!is.na(new)], known)
    if (length(unseen)) {
      stop_arg("`newdata` has level", if (length(unseen) > 1L) "s", " ",
               paste0("\"", unseen, "\"", collapse = ", "), " of `", v,
               "` that the fit did not have (it had ",
               paste0("\"", known, "\"", collapse = ", "), ").")
    }
  }
}

new_model_matrix <- function(newdata, X) {
  p <- ncol(X)
  if (is.data.frame(newdata)) {
    num <- vapply(newdata, function(v) is_num(v) || is.logical(v), logical(1))
    if (!all(num)) {
      stop_arg("`newdata` is a data frame with columns that are not numeric (",
               paste0("`", names(newdata)[!num], "`", collapse = ", "), "); give the ",
               "model matrix with the ", p, " columns of `X`, for instance built with ",
               "model.matrix() from the same formula and factor levels as `X`.")
    }
    newdata <- as.matrix(newdata)
    storage.mode(newdata) <- "double"
  }
  if (is.null(dim(newdata)) && is_num(newdata) && length(newdata) == p) {
    newdata <- matrix(newdata, 1L, dimnames = list(NULL, names(newdata)))
  }
  if (!is.matrix(newdata) || !(is.double(newdata) || is.integer(newdata))) {
    stop_arg("`newdata` must be a numeric model matrix with the ", p, " columns of `X`, ",
             "not ", describe(newdata), ".")
  }
  # Columns are matched by name whenever both sides name them, so that a
  # matrix whose columns come in another order, or are not the ones of `X`,
  # is never used by position.
  if (!is.null(colnames(X)) && !is.null(colnames(newdata))) {
    missing <- setdiff(colnames(X), colnames(newdata))
    extra <- setdiff(colnames(newdata), colnames(X))
    dup <- unique(colnames(newdata)[duplicated(colnames(newdata))])
    if (length(missing) || length(extra) || length(dup)) {
      quote_names <- function(nm) paste0("\"", nm, "\"", collapse = ", ")
      stop_arg("The columns of `newdata` are matched to those of `X` by name, and ",
               paste(c(if (length(missing)) paste0("these are missing: ", quote_names(missing)),
                       if (length(extra)) paste0("these are not columns of `X`: ",
                                                 quote_names(extra)),
                       if (length(dup)) paste0("these appear more than once: ",
                                               quote_names(dup))),
                     collapse = "; "), ".")
    }
    newdata <- newdata[, colnames(X), drop = FALSE]
  }
  check_num_matrix(newdata, "newdata", ncol = p, ncol_what = " (the columns of `X`)")
}

# The labels that mgcv's predict() knows for `terms` and `exclude`: the
# smooths' and the parametric terms'. mgcv ignores any other label, which
# would leave a misspelt term silently out (or everything out).
check_gam_term_labels <- function(gam, terms, exclude) {
  known <- c(vapply(gam$smooth, function(sm) sm$label, ""),
             if (!is.null(gam$pterms)) attr(stats::terms(gam$pterms), "term.labels"))
  for (arg in c("terms", "exclude")) {
    lab <- if (arg == "terms") terms else exclude
    if (is.null(lab)) next
    if (!is.character(lab) || anyNA(lab)) {
      stop_arg("`", arg, "` must hold term labels, not ", describe(lab), ".")
    }
    bad <- setdiff(lab, known)
    if (length(bad)) {
      stop_arg("`", arg, "` names ", paste0("\"", bad, "\"", collapse = ", "),
               ", which ", if (length(bad) > 1L) "are not terms" else "is not a term",
               " of the fit; its terms are ", paste0("\"", known, "\"", collapse = ", "),
               ".")
    }
  }
}

new_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1, n))
  if (!is_num(weights) || !(length(weights) %in% c(1L, n)) || !all_finite(weights) ||
      any(weights < 0)) {
    stop_arg("`weights` must be one or ", n, " non-negative finite numbers (one per row ",
             "of `newdata`), not ", describe(weights), ".")
  }
  rep_len(as.numeric(weights), n)
}

# log P(successes = w y | trials w, mu), with the binomial coefficient
# written through lgamma() where the numbers of trials are not whole, as
# mgcv allows: the family record's reference density.
binomial_log_density <- function(y, w, mu) {
  k <- w * y
  whole <- abs(w - round(w)) < 1e-8 & abs(k - round(k)) < 1e-8
  out <- numeric(length(y))
  out[whole] <- stats::dbinom(round(k[whole]), round(w[whole]), mu[whole], log = TRUE)
  if (any(!whole)) {
    i <- !whole
    out[i] <- lgamma(w[i] + 1) - lgamma(k[i] + 1) - lgamma(w[i] - k[i] + 1) +
      k[i] * log(mu[i]) + (w[i] - k[i]) * log1p(-mu[i])
  }
  out
}
