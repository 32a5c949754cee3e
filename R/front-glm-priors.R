#' Prior distributions for mh_glm()
#'
#' Constructors of the priors that [mh_glm()] takes, with the names, the
#' arguments and the meanings of rstanarm's, so that a call of
#' `stan_glm()` carries over unchanged. `NULL` in place of a prior makes it
#' flat (improper uniform). The lists that rstanarm's own `normal()` and
#' `exponential()` return are accepted too, so either package's
#' constructors may be used whichever is attached first.
#'
#' * `normal()` is a normal prior on the coefficients or on the intercept.
#'   `location` and `scale` are on the coefficients' own scale and are
#'   recycled to the number of coefficients. The coefficients are a priori
#'   independent unless `covariance` is given: a symmetric positive definite
#'   matrix, one row and column per coefficient (intercept excluded), used
#'   as it is (neither `scale` nor `autoscale` applies to it).
#' * `exponential()` is the prior of the auxiliary parameter: the gaussian
#'   sigma, the Gamma shape (the reciprocal of the dispersion) or the
#'   negative binomial size theta (the reciprocal dispersion), with density
#'   \eqn{\lambda e^{-\lambda a}}{rate exp(-rate a)}.
#'
#' @section Autoscaling:
#' As rstanarm does, with `autoscale = TRUE`:
#' * the scale of the prior of each coefficient is divided by the standard
#'   deviation of its column of the model matrix (`sd()`, whatever the
#'   number of distinct values), and for the gaussian family multiplied by
#'   `sd(y)`;
#' * for the gaussian family the scale of the intercept's prior is
#'   multiplied by `sd(y)`;
#' * for the gaussian family the rate of the exponential prior of sigma is
#'   divided by `sd(y)`.
#' Nothing else is rescaled: the Gamma shape, the negative binomial theta and
#' the priors of the other families are used as given. [prior_summary()][prior_summary.morvane_glm]
#' shows the priors after this adjustment.
#'
#' @section The intercept:
#' As in rstanarm, `prior_intercept` is the prior of the intercept when all
#' the other columns of the model matrix are centred, that is of
#' \eqn{\beta_0 + \bar x^\top \beta}{beta0 + xbar' beta} with \eqn{\bar x}{xbar}
#' the column means; the draws are those of the intercept of the model as
#' written. The defaults, as rstanarm's: `normal(0, 2.5, autoscale = TRUE)`
#' for the intercept, with location `mean(y)` for the gaussian family;
#' `normal(0, 2.5, autoscale = TRUE)` for the coefficients; and
#' `exponential(1, autoscale = TRUE)` for the auxiliary parameter.
#'
#' @param location Prior mean, a number or one per coefficient.
#' @param scale Prior standard deviation, positive, a number or one per
#'   coefficient; `NULL` means 2.5.
#' @param autoscale `TRUE` to rescale as described in "Autoscaling".
#' @param covariance Optional prior covariance matrix of the coefficients.
#' @param rate Positive rate of the exponential prior.
#' @return An object of class `"morvane_prior"`.
#' @examples
#' normal(0, 5)
#' exponential(2)
#' @name priors
NULL

#' @rdname priors
#' @export
normal <- function(location = 0, scale = NULL, autoscale = FALSE, covariance = NULL) {
  if (!is_num(location) || !length(location) || !all(is.finite(location))) {
    stop_arg("`location` must be finite numbers, not ", describe(location), ".")
  }
  if (is.null(scale)) scale <- 2.5
  if (!is_num(scale) || !length(scale) || !all(is.finite(scale)) || any(scale <= 0)) {
    stop_arg("`scale` must be positive finite numbers, not ", describe(scale), ".")
  }
  if (!isTRUE(autoscale) && !isFALSE(autoscale)) {
    stop_arg("`autoscale` must be TRUE or FALSE.")
  }
  if (!is.null(covariance)) {
    covariance <- check_num_matrix(covariance, "covariance")
    if (nrow(covariance) != ncol(covariance)) stop_arg("`covariance` must be a square matrix.")
    check_symmetric(covariance, "covariance")
    if (is.null(safe_chol(covariance))) stop_arg("`covariance` must be positive definite.")
  }
  structure(list(dist = "normal", location = as.double(location), scale = as.double(scale),
                 autoscale = autoscale, covariance = covariance), class = "morvane_prior")
}

#' @rdname priors
#' @export
exponential <- function(rate = 1, autoscale = FALSE) {
  rate <- check_number(rate, "rate", 0, what = "a single positive finite number")
  if (!isTRUE(autoscale) && !isFALSE(autoscale)) {
    stop_arg("`autoscale` must be TRUE or FALSE.")
  }
  structure(list(dist = "exponential", rate = rate, autoscale = autoscale),
            class = "morvane_prior")
}

#' @export
print.morvane_prior <- function(x, ...) {
  cat(prior_text(x), "\n", sep = "")
  invisible(x)
}

prior_text <- function(pr, adjusted = FALSE) {
  if (is.null(pr)) return("flat")
  fmt <- function(v) {
    v <- signif(v, 3)
    if (length(v) == 1L) format(v) else paste0("[", paste(format(v), collapse = ","), "]")
  }
  if (identical(pr$dist, "exponential")) {
    return(paste0("exponential(rate = ", fmt(if (adjusted) pr$adjusted_rate else pr$rate), ")"))
  }
  if (!is.null(pr$covariance)) {
    return(paste0("normal(location = ", fmt(pr$location), ", covariance given)"))
  }
  paste0("normal(location = ", fmt(pr$location), ", scale = ",
         fmt(if (adjusted) pr$adjusted_scale else pr$scale), ")")
}

check_prior <- function(prior, name, dists) {
  if (is.null(prior)) return(NULL)
  if (!inherits(prior, "morvane_prior") && is.list(prior) && is.character(prior$dist)) {
    # rstanarm's own constructors give plain lists of the same shape.
    prior <- switch(prior$dist,
      normal = normal(prior$location, prior$scale, isTRUE(prior$autoscale)),
      exponential = exponential(1 / prior$scale, isTRUE(prior$autoscale)),
      prior)
  }
  if (!inherits(prior, "morvane_prior") || !prior$dist %in% dists) {
    stop_arg("`", name, "` must be ", paste0(dists, "()", collapse = " or "), " or NULL ",
             "(flat), not ", describe(prior), ".")
  }
  prior
}

default_prior_intercept <- function(family) normal(0, 2.5, autoscale = TRUE)
default_prior_coef <- function(family) normal(0, 2.5, autoscale = TRUE)

# The priors as the sampler takes them: a normal prior on the coefficient
# vector (location, precision; NULL when every coefficient is flat) and the
# rate of the exponential prior on the auxiliary parameter (0 for flat),
# with the record that prior_summary() shows. The intercept's prior is on
# the intercept of the centred model, beta0 + xbar' beta, so the precision
# is A' D A with A the map from the coefficients to the centred ones.
resolve_priors <- function(X, y, family, aux, prior, prior_intercept, prior_aux,
                           intercept_given, QR = FALSE) {
  p <- ncol(X)
  icpt <- match("(Intercept)", colnames(X))
  has_icpt <- !is.na(icpt)
  slopes <- if (has_icpt) seq_len(p)[-icpt] else seq_len(p)
  # With QR the prior of the slopes is on theta = R* beta, the coefficients
  # of Q*; the autoscaling reads the columns of Q* in place of X's.
  rot <- if (isTRUE(QR)) {
    qr_rotation(X, slopes, has_icpt, autoscale = is.null(prior) || isTRUE(prior$autoscale))
  }
  Xs <- if (is.null(rot)) X else rot$Q
  scaled_cols <- if (is.null(rot)) slopes else seq_len(ncol(rot$Q))
  on_y <- builtin_family(family)$priors_on_y
  sd_y <- if (on_y) stats::sd(y) else 1
  if (on_y && !(is.finite(sd_y) && sd_y > 0)) sd_y <- 1
  record <- list()

  D <- matrix(0, p, p)
  loc <- numeric(p)
  if (!is.null(prior) && length(slopes)) {
    k <- length(slopes)
    if (!length(prior$location) %in% c(1L, k) ||
        (is.null(prior$covariance) && !length(prior$scale) %in% c(1L, k))) {
      stop_arg("`prior` must have one location and scale, or one for each of the ", k,
               " coefficients.")
    }
    loc[slopes] <- rep_len(prior$location, k)
    if (!is.null(prior$covariance)) {
      if (nrow(prior$covariance) != k) {
        stop_arg("The `covariance` of `prior` must be ", k, " x ", k, " (one row per ",
                 "coefficient other than the intercept), not ", nrow(prior$covariance),
                 " x ", ncol(prior$covariance), ".")
      }
      D[slopes, slopes] <- solve(prior$covariance)
      adj <- sqrt(diag(prior$covariance))
    } else {
      adj <- rep_len(prior$scale, k)
      if (prior$autoscale) {
        # Column by column: apply() would first copy the whole matrix, and
        # each column would carry the row names.
        rownames(Xs) <- NULL
        sx <- vapply(scaled_cols, function(j) stats::sd(Xs[, j]), numeric(1))
        names(sx) <- colnames(Xs)[scaled_cols]
        sx[!(is.finite(sx) & sx > 0)] <- 1
        adj <- adj * sd_y / sx
      }
      D[cbind(slopes, slopes)] <- 1 / adj^2
    }
    record$prior <- c(prior, list(adjusted_scale = adj, QR = !is.null(rot)))
  } else {
    record$prior <- NULL
  }
  if (has_icpt) {
    pi <- prior_intercept
    if (!is.null(pi)) {
      if (length(pi$location) != 1L || length(pi$scale) != 1L || !is.null(pi$covariance)) {
        stop_arg("`prior_intercept` must have a single location and scale.")
      }
      if (on_y && !intercept_given) pi$location <- mean(y)
      adj <- pi$scale * if (pi$autoscale) sd_y else 1
      D[icpt, icpt] <- 1 / adj^2
      loc[icpt] <- pi$location
      record$prior_intercept <- c(pi, list(adjusted_scale = adj))
    }
  }
  if (!is.null(prior_aux) && aux != "none") {
    rate <- prior_aux$rate / if (prior_aux$autoscale) sd_y else 1
    record$prior_aux <- c(prior_aux, list(adjusted_rate = rate, aux_name = aux))
  } else {
    rate <- 0
    if (aux != "none") record$prior_aux <- list(dist = "flat", aux_name = aux)
  }
  if (all(D == 0)) {
    return(list(location = numeric(), precision = matrix(0, 0, 0), aux_rate = rate,
                record = record))
  }
  # A maps the coefficients to those the priors are on: the intercept of
  # the centred model, and the slopes or (with QR) theta = R* beta.
  xbar <- if (has_icpt && length(slopes)) colMeans(X)[slopes]
  if (is.null(rot) && (is.null(prior) || is.null(prior$covariance))) {
    # the location of the coefficients themselves, A^-1 loc
    location <- loc
    if (!is.null(xbar)) location[icpt] <- loc[icpt] - sum(xbar * loc[slopes])
    P <- centred_precision(diag(D), icpt, slopes, xbar)
  } else {
    A <- diag(p)
    if (!is.null(xbar)) A[icpt, slopes] <- xbar
    if (!is.null(rot)) A[slopes, slopes] <- rot$R
    location <- if (is.null(rot)) {
      loc2 <- loc
      if (!is.null(xbar)) loc2[icpt] <- loc[icpt] - sum(A[icpt, slopes] * loc[slopes])
      loc2
    } else {
      drop(solve(A, loc))
    }
    P <- crossprod(A, D %*% A)
  }
  P <- (P + t(P)) / 2
  list(location = location, precision = P, aux_rate = rate, record = record)
}

# crossprod(A, D %*% A) for the map A of resolve_priors() without QR (the
# identity, and the column means `xbar` of the slopes in the intercept's
# row when there are both) and a diagonal D (`d`), entry by entry: the
# products take p^3 operations, tens of seconds for a factor of thousands
# of levels. Each entry of them is a sum of at most two non-zero terms, so
# a BLAS that rounds each product and each sum gives these doubles, with +0
# for every zero.
centred_precision <- function(d, icpt, slopes, xbar) {
  p <- length(d)
  if (is.null(xbar)) return(diag(d, p))
  dc <- d[icpt]
  P <- matrix(0, p, p)
  P[slopes, slopes] <- outer(xbar, dc * xbar)
  on_diagonal <- cbind(slopes, slopes)
  P[on_diagonal] <- P[on_diagonal] + d[slopes]
  P[icpt, slopes] <- dc * xbar
  P[slopes, icpt] <- xbar * dc
  P[icpt, icpt] <- dc
  P[P == 0] <- 0
  P
}

# rstanarm's QR reparameterisation of the slopes: X_s (centred when the model
# has an intercept) = Q* R* and theta = R* beta. With an autoscaled prior
# Q* = Q sqrt(n - 1) and R* = R / sqrt(n - 1), so that the columns of Q*
# have standard deviation 1; otherwise R* is R scaled to a lower-right
# element of 1, so that the last coefficient is the last theta.
qr_rotation <- function(X, slopes, centred, autoscale) {
  if (length(slopes) < 2L) {
    stop_arg("`QR = TRUE` needs at least two predictors besides the intercept; this ",
             "model has ", length(slopes), ".")
  }
  Xs <- X[, slopes, drop = FALSE]
  if (centred) Xs <- sweep(Xs, 2L, colMeans(Xs))
  n <- nrow(Xs)
  if (n < 2L) stop_arg("`QR = TRUE` needs at least two observations.")
  dec <- qr(Xs)
  if (dec$rank < ncol(Xs)) {
    stop_arg("`QR = TRUE` needs a model matrix of full rank; its ", ncol(Xs), " predictors ",
             "have rank ", dec$rank, " (collinear columns).")
  }
  R <- qr.R(dec)
  # qr() may pivot the columns; R* must act on the coefficients in their order.
  R <- R[, order(dec$pivot), drop = FALSE]
  k <- ncol(R)
  f <- if (autoscale) sqrt(n - 1) else R[k, k]
  list(Q = qr.Q(dec) * f, R = R / f)
}
