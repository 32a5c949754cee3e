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
#' The R-hat and effective sample sizes are those of [summary.morvane_mh()]:
#' computed once, when the result is assembled, and kept with it.
#' Coefficients whose draws are constant (for instance those that mgcv fixed
#' at 0) have none and are left out.
#'
#' The warnings have class `"morvane_mixing_warning"`. Set
#' `options(morvane.warn_mixing = FALSE)` to silence them in the samplers;
#' an explicit call to `warn_poor_mixing()` still checks. The check reads
#' the stored diagnostics and costs almost nothing.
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
  # A Hamiltonian move's acceptance says nothing about the t.
  low <- if (identical(x$settings$move, "hmc")) integer() else
    which(!is.na(x$accept) & x$accept < accept_limit)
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
# error of the mean for the columns `cols`, one row each: the values stored
# with the result when they are still those of its draws, else computed
# afresh (results saved by an older version, or whose draws were changed).
mixing_diagnostics <- function(x, cols = seq_len(ncol(x$draws))) {
  d <- stored_diagnostics(x)
  if (is.null(d)) return(draws_diagnostics(x, cols))
  d[cols, , drop = FALSE]
}

# The table kept in a result when it is assembled: every column of the
# draws, the columns shared out over `threads` threads. Its fingerprint
# ties it to the draws it describes.
result_diagnostics <- function(x, threads = 1L) {
  with_fingerprint(x, draws_diagnostics(x, threads = threads))
}

# The threads of the run's `threads` argument (the callback sampler has none).
diagnostics_threads <- function(exec) {
  if (is.null(exec$threads)) 1L else exec$threads
}

with_fingerprint <- function(x, d) {
  attr(d, "fingerprint") <- draws_fingerprint_cpp(x$draws, x$chain)
  d
}

stored_diagnostics <- function(x) {
  d <- x$diagnostics
  if (!is.matrix(d) || nrow(d) != ncol(x$draws) ||
      !identical(rownames(d), colnames(x$draws)) ||
      !identical(attr(d, "fingerprint"), draws_fingerprint_cpp(x$draws, x$chain))) {
    return(NULL)
  }
  attr(d, "fingerprint") <- NULL
  d
}

# The compiled diagnostics of the columns `cols`. The draws go to the
# compiled code as they are when their rows are the chains one after the
# other with equal lengths, as the samplers store them; otherwise (chains
# of an interrupted run that were not cut to one length) through
# as.array(), which keeps as many draws of each chain as the shortest has.
draws_diagnostics <- function(x, cols = seq_len(ncol(x$draws)), threads = 1L) {
  check_chain_rows(x)
  k <- x$settings$chains
  n <- nrow(x$draws) %/% k
  all_cols <- length(cols) == ncol(x$draws) && all(cols == seq_len(ncol(x$draws)))
  if (n * k == nrow(x$draws) && !is.unsorted(x$chain) &&
      identical(tabulate(x$chain, k), rep(n, k))) {
    m <- if (all_cols) x$draws else x$draws[, cols, drop = FALSE]
  } else {
    a <- as.array.morvane_mh(x, pars = cols)
    m <- matrix(a, dim(a)[1L] * k, dim(a)[3L], dimnames = list(NULL, dimnames(a)[[3L]]))
  }
  mixing_diagnostics_cpp(m, k, threads)
}

# Every row of the draws has its chain number in x$chain. A result whose
# draws were subset without its chain numbers cannot be split into chains.
check_chain_rows <- function(x) {
  n <- NROW(x$draws)
  m <- length(x$chain)
  if (m != n) {
    stop_arg("The draws have ", n, " row", if (n != 1L) "s", " but `chain` holds ", m,
             " chain number", if (m != 1L) "s", "; each row of `draws` needs its chain's ",
             "number in `chain`, so rows removed from (or added to) `draws` must be removed ",
             "from (or added to) `chain` too.")
  }
  invisible(NULL)
}
