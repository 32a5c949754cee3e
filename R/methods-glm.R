# Methods of formula fits (mh_glm()) and the model matrix of new data.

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
  if (isTRUE(g$drop_intercept)) X <- drop_intercept_column(X)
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
      if (!is.null(pr$prior_family)) {
        paste0("; ", names(pr$prior_family), " ",
               vapply(pr$prior_family, family_prior_text, ""), collapse = "")
      } else if (length(aux)) {
        paste0("; ", aux, " ", prior_text(prior_or_null(pr$prior_aux), TRUE))
      },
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
  out["prior_family"] <- list(pr$prior_family)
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
  show(if (isTRUE(x$prior$QR)) "Coefficients (in Q-space)" else "Coefficients", x$prior)
  if (!is.null(x$prior_family)) {
    for (nm in names(x$prior_family)) {
      cat("Auxiliary (", nm, ")\n  ~ ", family_prior_text(x$prior_family[[nm]]), "\n\n",
          sep = "")
    }
  } else if (!is.null(x$aux)) {
    show(paste0("Auxiliary (", x$aux, ")"), x$prior_aux)
  }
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
