#' Draws as an array, as posterior's draws objects, and their moments
#'
#' `as.array()` returns the draws as an iterations x chains x coefficients
#' array, the layout of rstan and of bayesplot's `mcmc_*()` functions, with
#' dimnames named `iteration`, `chain` and `variable`. The methods for the
#' posterior package's `as_draws()`, `as_draws_array()`, `as_draws_df()`,
#' `as_draws_matrix()`, `as_draws_list()` and `as_draws_rvars()` convert it
#' into posterior's formats, so that `posterior::summarise_draws(x)`,
#' `bayesplot::mcmc_trace(x)` and `bayesplot::mcmc_areas(as.array(x))` work
#' on a result directly. `coef()` gives the posterior means, `vcov()` the
#' posterior covariance matrix of the coefficients and `nobs()` the number of
#' observations with a non-zero weight (for results that hold their model,
#' that is of [mh_sample()] and [mh_gam()]).
#'
#' Chains are in order and each keeps the order of its stored states. The
#' chains of an interrupted run (`x$incomplete`) may hold different numbers
#' of draws; the array then keeps the first draws of each chain, as many as
#' the shortest one holds.
#'
#' @param x,object An object of class `"morvane_mh"`.
#' @param pars,regex_pars Coefficients to keep, as in rstanarm: `pars` holds
#'   names, term labels (`"s(x)"` for every coefficient `"s(x).1"`,
#'   `"s(x).2"`, ... of a smooth) or positions, and an element that is
#'   none of these is read as a regular expression; `regex_pars` holds
#'   regular expressions matched against the names. `NULL` for both keeps
#'   all.
#' @param ... Not used.
#' @return `as.array()`: a numeric array. The `as_draws*()` methods: the
#'   posterior object of that class. `coef()`: a named vector; `vcov()`: a
#'   named matrix; `nobs()`: an integer.
#' @importFrom stats coef nobs predict vcov
#' @examples
#' set.seed(4)
#' X <- cbind("(Intercept)" = 1, x = rnorm(30))
#' y <- rpois(30, exp(X %*% c(0.5, 0.2)))
#' fit <- glm(y ~ X - 1, family = poisson)
#' draws <- mh_sample(X, y, "poisson", coef(fit), vcov(fit), n_draws = 200, chains = 2)
#' dim(as.array(draws))
#' coef(draws)
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   posterior::summarise_draws(draws)
#' }
#' @export
as.array.morvane_mh <- function(x, pars = NULL, regex_pars = NULL, ...) {
  check_chain_rows(x)
  cols <- select_pars(x, pars, regex_pars)
  k <- x$settings$chains
  rows <- lapply(seq_len(k), function(j) which(x$chain == j))
  n <- min(lengths(rows))
  keep <- unlist(lapply(rows, `[`, seq_len(n)))
  array(x$draws[keep, cols, drop = FALSE], c(n, k, length(cols)),
        dimnames = list(iteration = as.character(seq_len(n)),
                        chain = as.character(seq_len(k)),
                        variable = colnames(x$draws)[cols]))
}

#' @rdname as.array.morvane_mh
#' @exportS3Method posterior::as_draws
as_draws.morvane_mh <- function(x, ...) as_draws_array.morvane_mh(x, ...)

#' @rdname as.array.morvane_mh
#' @exportS3Method posterior::as_draws_array
as_draws_array.morvane_mh <- function(x, pars = NULL, ...) {
  posterior::as_draws_array(as.array.morvane_mh(x, pars = pars))
}

#' @rdname as.array.morvane_mh
#' @exportS3Method posterior::as_draws_df
as_draws_df.morvane_mh <- function(x, pars = NULL, ...) {
  posterior::as_draws_df(as_draws_array.morvane_mh(x, pars = pars))
}

#' @rdname as.array.morvane_mh
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.morvane_mh <- function(x, pars = NULL, ...) {
  posterior::as_draws_matrix(as_draws_array.morvane_mh(x, pars = pars))
}

#' @rdname as.array.morvane_mh
#' @exportS3Method posterior::as_draws_list
as_draws_list.morvane_mh <- function(x, pars = NULL, ...) {
  posterior::as_draws_list(as_draws_array.morvane_mh(x, pars = pars))
}

#' @rdname as.array.morvane_mh
#' @exportS3Method posterior::as_draws_rvars
as_draws_rvars.morvane_mh <- function(x, pars = NULL, ...) {
  posterior::as_draws_rvars(as_draws_array.morvane_mh(x, pars = pars))
}

#' @rdname as.array.morvane_mh
#' @export
coef.morvane_mh <- function(object, ...) colMeans(coef_draws(object))

#' @rdname as.array.morvane_mh
#' @export
vcov.morvane_mh <- function(object, ...) stats::cov(coef_draws(object))

#' @rdname as.array.morvane_mh
#' @export
nobs.morvane_mh <- function(object, ...) {
  if (is.null(object$model)) {
    stop_arg("`object` holds no data: nobs() applies to results of mh_sample() and ",
             "mh_gam(), not to a log-likelihood given as an R function.")
  }
  sum(object$model$weights != 0)
}

# Column positions of the coefficients that `pars` and `regex_pars` name, as
# rstanarm reads them: an element of `pars` is a coefficient's name first,
# then a term's label ("s(x)" for "s(x).1", "s(x).2", ...), and only then a
# regular expression; `regex_pars` are regular expressions. An element that
# matches nothing is an error rather than a silently shorter table.
select_pars <- function(x, pars, regex_pars = NULL) {
  names <- colnames(x$draws)
  p <- length(names)
  if (is.null(pars) && is.null(regex_pars)) return(seq_len(p))
  if (is_num(pars)) {
    if (!length(pars) || anyNA(pars) || any(pars != round(pars)) || any(pars < 1 | pars > p)) {
      stop_arg("`pars` must hold coefficient positions between 1 and ", p, ".")
    }
    cols <- unique(as.integer(pars))
  } else if (!is.null(pars)) {
    if (!is.character(pars) || !length(pars) || anyNA(pars)) {
      stop_arg("`pars` must be coefficient names or regular expressions, not ",
               describe(pars), ".")
    }
    cols <- unlist(lapply(pars, function(pat) {
      hit <- which(names == pat)
      if (length(hit)) return(hit)
      # A term's label, as mgcv names its coefficients "s(x).1", "s(x).2", ...
      hit <- which(startsWith(names, paste0(pat, ".")) &
                     grepl("^[0-9]+$", substring(names, nchar(pat) + 2L)))
      if (length(hit)) return(hit)
      regex_hits(pat, names, "pars")
    }))
  } else {
    cols <- integer()
  }
  if (!is.null(regex_pars)) {
    if (!is.character(regex_pars) || !length(regex_pars) || anyNA(regex_pars)) {
      stop_arg("`regex_pars` must be regular expressions, not ", describe(regex_pars), ".")
    }
    cols <- c(cols, unlist(lapply(regex_pars, regex_hits, names, "regex_pars")))
  }
  unique(cols)
}

regex_hits <- function(pat, names, arg) {
  hit <- tryCatch(suppressWarnings(grep(pat, names, perl = TRUE)), error = function(e) {
    stop_arg("`", arg, "` element \"", pat, "\" is neither a coefficient name nor a valid ",
             "regular expression.")
  })
  if (!length(hit)) {
    stop_arg("`", arg, "` element \"", pat, "\" matches no coefficient name.")
  }
  hit
}
