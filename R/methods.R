#' Summaries of posterior draws
#'
#' `summary()` gives, for every coefficient (or those chosen by `pars`), the
#' posterior mean, standard deviation and quantiles of the draws of all
#' chains together, the Monte Carlo standard error of the mean, the
#' rank-normalised split R-hat and the bulk and tail effective sample sizes
#' of Vehtari, Gelman, Simpson, Carpenter and Buerkner (2021, Bayesian
#' Analysis 16, 667-718), with the definitions of the posterior package
#' (whose values they equal; split R-hat is defined for a single chain too).
#' These four are computed in compiled code once, when the sampler
#' assembles its result, and kept in it (element `diagnostics`), so that the
#' warnings after the run, `summary()` and `as.data.frame()` read the same
#' values; a result whose draws were changed since has them computed again.
#' Coefficients whose draws are constant (such as those mgcv fixed at 0)
#' have `NA` diagnostics, as have chains too short for them (fewer than
#' three draws per half chain for the effective sizes). `print()` shows the
#' settings and the acceptance rates.
#'
#' R-hat above 1.01 or effective sample sizes below 100 per chain mean that
#' the draws do not yet describe the posterior well; the samplers warn about
#' them (see [warn_poor_mixing()]).
#'
#' @param object,x An object of class `"morvane_mh"` (or
#'   `"summary.morvane_mh"` for its methods).
#' @param probs Probabilities of the posterior quantiles.
#' @param pars,regex_pars Coefficients to summarise, as rstanarm takes
#'   them: `pars` holds names, term labels (`"s(mag)"` for every
#'   coefficient of that smooth) or positions, and an element that is none
#'   of these is read as a regular expression; `regex_pars` holds regular
#'   expressions matched against the names (`"^s\\(mag\\)"`). `NULL` for
#'   both, the default, summarises all.
#' @param digits Number of significant digits printed for the means,
#'   standard deviations and quantiles; given to `summary()` it is kept for
#'   the printed summary. R-hat is always printed with two decimals,
#'   effective sample sizes as whole numbers and Monte Carlo standard errors
#'   with two significant digits. A table wider than `getOption("width")`
#'   is printed with shorter column names and, if need be, fewer digits,
#'   so that each coefficient takes one line.
#' @param row.names,optional Not used (for compatibility with the generic).
#' @param ... Not used.
#' @return `summary()` returns an object of class `"summary.morvane_mh"`, a
#'   list with `table` (one row per coefficient: `mean`, `sd`, the quantiles,
#'   `mcse_mean`, `rhat`, `ess_bulk` and `ess_tail`), `diagnostics` (who
#'   computed the last four: always `"morvane"`, kept for code written for
#'   versions that used other packages), `p` (the
#'   number of coefficients of the model), `accept`, `rw_accept` and
#'   `settings`. `as.data.frame()` returns the table as a data frame whose
#'   first column, `variable`, holds the coefficients' names. The print
#'   methods return their argument invisibly.
#' @examples
#' set.seed(3)
#' X <- cbind("(Intercept)" = 1, x = rnorm(40))
#' y <- rnorm(40, X %*% c(1, -1))
#' fit <- lm.fit(X, y)
#' V <- chol2inv(qr.R(fit$qr)) * sum(fit$residuals^2) / 38
#' draws <- mh_sample(X, y, "gaussian", mode = fit$coefficients, V = V,
#'                    scale = sum(fit$residuals^2) / 38, n_draws = 500, chains = 2)
#' draws
#' summary(draws)
#' summary(draws, pars = "x", probs = c(0.05, 0.95))
#' as.data.frame(summary(draws))
#' @export
summary.morvane_mh <- function(object, probs = c(0.025, 0.5, 0.975), pars = NULL,
                               digits = 3, regex_pars = NULL, ...) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    stop_arg("`probs` must be a numeric vector of probabilities in [0, 1].")
  }
  digits <- check_digits(digits)
  cols <- select_pars(object, pars, regex_pars)
  # colMeans(), sd() and quantile() of each column, in one compiled pass
  # that copies no column of the draws
  moments <- column_summaries_cpp(object$draws, cols, probs)
  colnames(moments) <- c("mean", "sd", paste0(100 * probs, "%"))
  diag <- mixing_diagnostics(object, cols)
  table <- cbind(moments, mcse_mean = diag[, "mcse_mean"], rhat = diag[, "rhat"],
                 ess_bulk = diag[, "ess_bulk"], ess_tail = diag[, "ess_tail"])
  rownames(table) <- colnames(object$draws)[cols]
  structure(list(table = table, diagnostics = "morvane",
                 p = ncol(object$draws), accept = object$accept,
                 rw_accept = object$rw_accept, settings = object$settings,
                 digits = digits),
            class = "summary.morvane_mh")
}

check_digits <- function(digits) {
  if (!is_num(digits) || length(digits) != 1L || !is.finite(digits) || digits < 1 ||
      digits > 15 || digits != round(digits)) {
    stop_arg("`digits` must be a whole number between 1 and 15, not ",
             describe_value(digits), ".")
  }
  as.integer(digits)
}

#' @rdname summary.morvane_mh
#' @export
as.data.frame.summary.morvane_mh <- function(x, row.names = NULL, optional = FALSE, ...) {
  df <- data.frame(variable = rownames(x$table), x$table, check.names = FALSE,
                   row.names = NULL, stringsAsFactors = FALSE)
  df
}

#' @rdname summary.morvane_mh
#' @export
print.summary.morvane_mh <- function(x, digits = x$digits, ...) {
  if (is.null(digits)) digits <- 3L
  digits <- check_digits(digits)
  print_header(x$settings, x$accept, x$rw_accept, digits)
  cat("\n")
  tab <- x$table
  if (!nrow(tab)) {
    cat("No coefficients selected.\n")
    return(invisible(x))
  }
  print(noquote(fit_summary_table(tab, digits, getOption("width", 80L))), right = TRUE)
  if (nrow(tab) < x$p) cat(sprintf("(%d of %d coefficients)\n", nrow(tab), x$p))
  invisible(x)
}

# The formatted table, made to fit `width` where it can so that each
# coefficient takes one line: first shorter column names, then fewer
# significant digits (down to 2).
fit_summary_table <- function(tab, digits, width) {
  short <- c(mcse_mean = "mcse", ess_bulk = "ess_b", ess_tail = "ess_t")
  table_width <- function(out) {
    w <- pmax(nchar(colnames(out)), apply(nchar(out), 2L, max))
    max(nchar(rownames(out)), 0L) + sum(w + 1L)
  }
  out <- format_summary_table(tab, digits)
  if (table_width(out) <= width) return(out)
  rename <- function(out) {
    hit <- colnames(out) %in% names(short)
    colnames(out)[hit] <- short[colnames(out)[hit]]
    out
  }
  out <- rename(out)
  while (table_width(out) > width && digits > 2L) {
    digits <- digits - 1L
    out <- rename(format_summary_table(tab, digits))
  }
  out
}

# Each column in the form that suits it: location and spread with `digits`
# significant digits shared within the column, effective sizes as counts,
# R-hat with the two decimals its 1.01 threshold is read at.
format_summary_table <- function(tab, digits) {
  out <- matrix("", nrow(tab), ncol(tab), dimnames = dimnames(tab))
  for (j in colnames(tab)) {
    v <- tab[, j]
    out[, j] <- switch(j,
      rhat = ifelse(is.na(v), "NA", sprintf("%.2f", v)),
      ess_bulk = ,
      ess_tail = ifelse(is.na(v), "NA", sprintf("%.0f", v)),
      mcse_mean = format(signif(v, 2), digits = 2),
      format(v, digits = digits))
  }
  out
}

#' @rdname summary.morvane_mh
#' @export
print.morvane_mh <- function(x, digits = 3, ...) {
  print_header(x$settings, x$accept, x$rw_accept, digits)
  if (!is.null(x$tuning$df)) cat(format_tuning(x$tuning))
  if (identical(x$tuning$move, "hmc")) cat(format_hmc_tuning(x$tuning))
  if (isTRUE(x$incomplete)) {
    cat("Incomplete: the run was interrupted; these are the draws made before it.\n")
  }
  p <- ncol(x$draws)
  shown <- seq_len(min(p, 8L))
  cat("\nPosterior means", if (p > 8L) sprintf(" (first 8 of %d coefficients)", p), ":\n",
      sep = "")
  print(signif(colMeans(x$draws[, shown, drop = FALSE]), digits))
  cat("Use summary() for standard deviations, quantiles and convergence diagnostics.\n")
  invisible(x)
}

# The scale says what it is: a sampled gaussian sigma or Gamma shape is
# shown by the posterior mean of the dispersion it gives.
scale_text <- function(s, digits) {
  v <- signif(s$scale, digits)
  if (length(s$aux) && !is.null(s$family) &&
      s$family %in% c(family_names, linked_family_names)) {
    a <- builtin_family(s$family)$aux
    if (!is.null(a$scale) && identical(a$name, s$aux[1L])) {
      what <- switch(a$name, sigma = "sigma^2", shape = "1/shape", lambda = "1/lambda", "scale")
      return(paste0(what, " (posterior mean) ", v))
    }
  }
  if (is.null(s$family)) return(paste0("scale ", v))
  paste0("scale ", v, " (fixed)")
}

print_header <- function(s, accept, rw_accept, digits) {
  what <- if (is.null(s$family)) {
    "log-likelihood given as an R function"
  } else {
    paste0("family \"", s$family, "\"", if (!is.null(s$theta)) {
      paste0(" (theta ", paste(signif(s$theta, digits), collapse = ", "), ")")
    })
  }
  cat("Metropolis-Hastings draws, ", what, ", ", scale_text(s, digits), "\n", sep = "")
  hmc <- identical(s$move, "hmc")
  cat(sprintf("%d chain%s of %d draws (burn-in %d, thin %d), %s\n",
              s$chains, if (s$chains > 1L) "s" else "", s$n_draws, s$burnin, s$thin,
              if (hmc) "Hamiltonian moves" else {
                sprintf("t proposal df %s, random walk %s", format(s$df),
                        if (s$rw_scale > 0) paste("scale", format(s$rw_scale)) else "off")
              }))
  cat(if (hmc) "Acceptance, Hamiltonian moves:" else "Acceptance, t proposal:",
      paste(format(round(accept, digits)), collapse = " "), "\n")
  if (s$rw_scale > 0) {
    cat("Acceptance, random walk:", paste(format(round(rw_accept, digits)), collapse = " "),
        "\n")
  }
}

#' Draws as a matrix or as coda objects
#'
#' `as.matrix()` returns the draws, one row per stored state and one named
#' column per coefficient, with the chains stacked (chain 1 first) or only
#' those asked for. `as.mcmc()` (for the coda package) returns an `mcmc`
#' object for a single chain and an `mcmc.list` for several, with the
#' iteration numbers of the stored states.
#'
#' @param x An object of class `"morvane_mh"`.
#' @param chains Which chains to return; all by default.
#' @param pars,regex_pars Columns to return, as rstanarm's `as.matrix()`
#'   takes them: names, or regular expressions matched against the names;
#'   `NULL` returns all (sampled sigma, shape or theta included).
#' @param ... Not used.
#' @return A numeric matrix, or a `coda::mcmc` / `coda::mcmc.list` object.
#' @examples
#' set.seed(4)
#' X <- cbind(1, rnorm(30))
#' y <- rpois(30, exp(X %*% c(0.5, 0.2)))
#' fit <- glm(y ~ X - 1, family = poisson)
#' draws <- mh_sample(X, y, "poisson", coef(fit), vcov(fit), n_draws = 200, chains = 2)
#' dim(as.matrix(draws))
#' dim(as.matrix(draws, chains = 2))
#' if (requireNamespace("coda", quietly = TRUE)) coda::as.mcmc(draws)
#' @export
as.matrix.morvane_mh <- function(x, chains = NULL, pars = NULL, regex_pars = NULL, ...) {
  if (!is.null(pars) || !is.null(regex_pars)) {
    x$draws <- x$draws[, select_pars(x, pars, regex_pars), drop = FALSE]
  }
  if (is.null(chains)) return(x$draws)
  check_chain_rows(x)
  n <- x$settings$chains
  if (!is_num(chains) || !length(chains) || anyNA(chains) || any(!chains %in% seq_len(n))) {
    stop_arg("`chains` must hold chain numbers between 1 and ", n, ".")
  }
  x$draws[x$chain %in% chains, , drop = FALSE]
}

#' @rdname as.matrix.morvane_mh
#' @exportS3Method coda::as.mcmc
as.mcmc.morvane_mh <- function(x, ...) {
  chains <- mcmc_list(x)
  if (length(chains) == 1L) chains[[1L]] else chains
}

mcmc_list <- function(x) {
  check_chain_rows(x)
  s <- x$settings
  coda::mcmc.list(lapply(seq_len(s$chains), function(k) {
    coda::mcmc(x$draws[x$chain == k, , drop = FALSE], start = s$burnin + 1L, thin = s$thin)
  }))
}
