#' Summaries of posterior draws
#'
#' `summary()` gives, for every coefficient, the posterior mean, standard
#' deviation and quantiles of the draws of all chains together, with the
#' effective sample size and, for two or more chains, the potential scale
#' reduction factor (R-hat, Gelman and Rubin's diagnostic without the
#' upper confidence limit) when the coda package is installed. `print()`
#' shows the settings and the acceptance rates.
#'
#' @param object,x An object of class `"morvane_mh"` (or
#'   `"summary.morvane_mh"` for its print method).
#' @param probs Probabilities of the posterior quantiles.
#' @param digits Number of significant digits printed.
#' @param ... Not used.
#' @return `summary()` returns an object of class `"summary.morvane_mh"`, a
#'   list with `table` (one row per coefficient: `mean`, `sd`, the quantiles,
#'   `n_eff` and `Rhat`; the last two are `NA` when coda is not installed and
#'   `Rhat` also for a single chain), `accept`, `rw_accept` and `settings`.
#'   The print methods return their argument invisibly.
#' @examples
#' set.seed(3)
#' X <- cbind(1, rnorm(40))
#' y <- rnorm(40, X %*% c(1, -1))
#' fit <- lm.fit(X, y)
#' V <- chol2inv(qr.R(fit$qr)) * sum(fit$residuals^2) / 38
#' draws <- mh_sample(X, y, "gaussian", mode = fit$coefficients, V = V,
#'                    scale = sum(fit$residuals^2) / 38, n_draws = 300, chains = 2)
#' draws
#' summary(draws)
#' @export
summary.morvane_mh <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    stop_arg("`probs` must be a numeric vector of probabilities in [0, 1].")
  }
  d <- object$draws
  q <- t(apply(d, 2, stats::quantile, probs = probs, names = FALSE))
  if (length(probs) == 1L) q <- t(q)
  colnames(q) <- paste0(100 * probs, "%")
  diag <- convergence_diagnostics(object)
  table <- cbind(mean = colMeans(d), sd = apply(d, 2, stats::sd), q,
                 n_eff = diag$n_eff, Rhat = diag$rhat)
  rownames(table) <- colnames(d)
  structure(list(table = table, accept = object$accept, rw_accept = object$rw_accept,
                 settings = object$settings, coda = diag$coda),
            class = "summary.morvane_mh")
}

convergence_diagnostics <- function(object) {
  p <- ncol(object$draws)
  out <- list(n_eff = rep(NA_real_, p), rhat = rep(NA_real_, p), coda = FALSE)
  if (!requireNamespace("coda", quietly = TRUE)) return(out)
  out$coda <- TRUE
  chains <- mcmc_list(object)
  out$n_eff <- tryCatch(unname(coda::effectiveSize(chains)),
                        error = function(e) rep(NA_real_, p))
  if (length(chains) > 1L) {
    out$rhat <- tryCatch(
      unname(coda::gelman.diag(chains, autoburnin = FALSE,
                               multivariate = FALSE)$psrf[, 1L]),
      error = function(e) rep(NA_real_, p))
  }
  out
}

#' @rdname summary.morvane_mh
#' @export
print.summary.morvane_mh <- function(x, digits = 3, ...) {
  print_header(x$settings, x$accept, x$rw_accept, digits)
  cat("\n")
  print(signif(x$table, digits))
  if (!x$coda) cat("\nInstall the coda package for effective sample sizes and R-hat.\n")
  invisible(x)
}

#' @rdname summary.morvane_mh
#' @export
print.morvane_mh <- function(x, digits = 3, ...) {
  print_header(x$settings, x$accept, x$rw_accept, digits)
  p <- ncol(x$draws)
  shown <- seq_len(min(p, 8L))
  cat("\nPosterior means", if (p > 8L) sprintf("(first 8 of %d coefficients)", p), ":\n",
      sep = "")
  print(signif(colMeans(x$draws[, shown, drop = FALSE]), digits))
  cat("Use summary() for standard deviations, quantiles and convergence diagnostics.\n")
  invisible(x)
}

print_header <- function(s, accept, rw_accept, digits) {
  what <- if (is.null(s$family)) {
    "log-likelihood given as an R function"
  } else {
    paste0("family \"", s$family, "\"", if (!is.null(s$theta)) {
      paste0(" (theta ", signif(s$theta, digits), ")")
    })
  }
  cat("Metropolis-Hastings draws, ", what, ", scale ", signif(s$scale, digits), "\n", sep = "")
  cat(sprintf("%d chain%s of %d draws (burn-in %d, thin %d), t proposal df %s, random walk %s\n",
              s$chains, if (s$chains > 1L) "s" else "", s$n_draws, s$burnin, s$thin,
              format(s$df), if (s$rw_scale > 0) paste("scale", format(s$rw_scale)) else "off"))
  cat("Acceptance, t proposal:", paste(format(round(accept, digits)), collapse = " "), "\n")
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
as.matrix.morvane_mh <- function(x, chains = NULL, ...) {
  if (is.null(chains)) return(x$draws)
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
  s <- x$settings
  coda::mcmc.list(lapply(seq_len(s$chains), function(k) {
    coda::mcmc(x$draws[x$chain == k, , drop = FALSE], start = s$burnin + 1L, thin = s$thin)
  }))
}
