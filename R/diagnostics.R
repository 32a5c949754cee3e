#' Warnings about chains that mixed badly
#'
#' Every sampler calls `warn_poor_mixing()` on its result before returning
#' it, and it can be called again on any result. It gives one warning for
#' each problem it finds, with a line on what to do:
#' * the rank-normalised split R-hat of some coefficient is above 1.01 (the
#'   chains, or the halves of a single chain, disagree);
#' * the bulk or the tail effective sample size of some coefficient is
#'   below 100 per chain (means and medians, or intervals and tail
#'   quantiles, rest on too few independent draws);
#' * the acceptance rate of the t proposal is below 0.1 in some chain (the
#'   proposal does not fit the posterior: fewer than one proposal in ten is
#'   taken, and the chain moves mainly or only by the random walk).
#'
#' The R-hat and effective sample sizes are those of [summary.morvane_mh()],
#' computed by the posterior package; without it the coda package gives the
#' classic R-hat (several chains only) and the effective sample size in
#' place of the bulk one, and without either only the acceptance rate is
#' checked. Coefficients whose draws are constant (for instance those that
#' mgcv fixed at 0) are left out.
#'
#' The warnings have class `"morvane_mixing_warning"`. Set
#' `options(morvane.warn_mixing = FALSE)` to silence them in the samplers;
#' an explicit call to `warn_poor_mixing()` still checks. The check costs
#' about what [summary.morvane_mh()] costs (some seconds for a few hundred
#' coefficients and tens of thousands of draws), which the option saves
#' too.
#'
#' @param x An object of class `"morvane_mh"`.
#' @return `x`, invisibly.
#' @seealso [summary.morvane_mh()] for the diagnostics of every coefficient,
#'   [plot.morvane_mh()] for trace plots.
#' @examples
#' set.seed(6)
#' X <- cbind(1, rnorm(50))
#' y <- rpois(50, exp(X %*% c(0.5, 0.3)))
#' fit <- glm(y ~ X - 1, family = poisson)
#' # A proposal a hundred times too wide: few proposals are accepted.
#' draws <- withCallingHandlers(
#'   mh_sample(X, y, "poisson", coef(fit), 100 * vcov(fit), rw_scale = 0,
#'             n_draws = 300),
#'   morvane_mixing_warning = function(w) {
#'     message("mixing: ", conditionMessage(w))
#'     invokeRestart("muffleWarning")
#'   })
#' @export
warn_poor_mixing <- function(x) {
  for (msg in mixing_problems(x)) {
    warning(structure(class = c("morvane_mixing_warning", "warning", "condition"),
                      list(message = msg, call = NULL)))
  }
  invisible(x)
}

# The samplers' hook: the same check unless the user switched it off. It
# returns `x` visibly, since the samplers return its value.
check_mixing <- function(x) {
  if (!isFALSE(getOption("morvane.warn_mixing"))) warn_poor_mixing(x)
  x
}

rhat_limit <- 1.01
ess_per_chain <- 100
accept_limit <- 0.1

# The messages of warn_poor_mixing(), one per problem found.
mixing_problems <- function(x) {
  out <- character()
  diag <- mixing_diagnostics(x)
  names <- colnames(x$draws)
  chains <- x$settings$chains
  worst <- function(values, bad, largest) {
    i <- which(bad)
    j <- i[if (largest) which.max(values[i]) else which.min(values[i])]
    list(n = length(i), value = values[j], name = names[j])
  }
  rhat <- diag[, "rhat"]
  bad <- !is.na(rhat) & rhat > rhat_limit
  if (any(bad)) {
    w <- worst(rhat, bad, TRUE)
    out <- c(out, sprintf(paste0(
      "R-hat is above %.2f for %d of %d coefficients (largest %.2f, %s): the chains ",
      "have not mixed and the draws may not represent the posterior. Run longer ",
      "chains (larger `n_draws` and `burnin`) or improve the proposal; plot() shows ",
      "the traces."), rhat_limit, w$n, length(names), w$value, w$name))
  }
  limit <- ess_per_chain * chains
  for (kind in c("bulk", "tail")) {
    ess <- diag[, paste0("ess_", kind)]
    bad <- !is.na(ess) & ess < limit
    if (!any(bad)) next
    w <- worst(ess, bad, FALSE)
    out <- c(out, sprintf(paste0(
      "%s effective sample size is below %d (%d per chain) for %d of %d coefficients ",
      "(smallest %.0f, %s): %s rest on too few independent draws. Run more draws ",
      "(larger `n_draws`)."),
      if (kind == "bulk") "Bulk" else "Tail", limit, ess_per_chain, w$n, length(names),
      w$value, w$name,
      if (kind == "bulk") "posterior means and medians" else "posterior intervals and tail quantiles"))
  }
  low <- which(!is.na(x$accept) & x$accept < accept_limit)
  if (length(low)) {
    out <- c(out, sprintf(paste0(
      "The t proposal's acceptance rate is below %s (%s): the proposal does not fit ",
      "the posterior. Centre it at the posterior mode with the inverse negative ",
      "Hessian there as `V`, and try another `df` (larger for a nearly normal ",
      "posterior with many coefficients, smaller for heavy tails)."),
      format(accept_limit),
      if (chains == 1L) {
        format(signif(x$accept, 2))
      } else {
        paste(sprintf("chain %d: %s", low,
                      vapply(signif(x$accept[low], 2), format, character(1))),
              collapse = ", ")
      }))
  }
  out
}

# R-hat, bulk and tail effective sample sizes and the Monte Carlo standard
# error of the mean for the columns `cols`, one row each. `method` says who
# computed them: the posterior package, coda (classic R-hat and effective
# size; no tail ESS), or nobody ("none": all NA).
mixing_diagnostics <- function(x, cols = seq_len(ncol(x$draws)),
                               method = diagnostics_method()) {
  a <- as.array.morvane_mh(x, pars = cols)
  out <- matrix(NA_real_, length(cols), 4L,
                dimnames = list(dimnames(a)[[3L]],
                                c("rhat", "ess_bulk", "ess_tail", "mcse_mean")))
  attr(out, "method") <- method
  if (method == "none" || dim(a)[1L] < 4L) return(out)
  for (j in seq_along(cols)) {
    m <- matrix(a[, , j], dim(a)[1L], dim(a)[2L])
    # A constant column has no mixing to judge; posterior and coda would
    # return NA or fail on its zero variance.
    if (all(m == m[1L])) next
    out[j, ] <- if (method == "posterior") posterior_diagnostics(m) else coda_diagnostics(m)
  }
  out
}

diagnostics_method <- function() {
  if (requireNamespace("posterior", quietly = TRUE)) return("posterior")
  if (requireNamespace("coda", quietly = TRUE)) return("coda")
  "none"
}

# posterior caps an effective size above S log10(S) (antithetic chains,
# typical of a good independence proposal) and says so for every column;
# the capped value is the one to report, so the notice is dropped.
posterior_diagnostics <- function(m) {
  withCallingHandlers(
    c(posterior::rhat(m), posterior::ess_bulk(m), posterior::ess_tail(m),
      posterior::mcse_mean(m)),
    warning = function(w) {
      if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    })
}

coda_diagnostics <- function(m) {
  chains <- coda::mcmc.list(lapply(seq_len(ncol(m)), function(k) coda::mcmc(m[, k])))
  ess <- unname(coda::effectiveSize(chains))
  rhat <- if (ncol(m) > 1L) {
    tryCatch(unname(coda::gelman.diag(chains, autoburnin = FALSE)$psrf[1L, 1L]),
             error = function(e) NA_real_)
  } else {
    NA_real_
  }
  c(rhat, ess, NA_real_, stats::sd(m) / sqrt(ess))
}
