#' Prior distributions for mh_glm()
#'
#' Constructors of the priors that [mh_glm()] takes, with the names, the
#' arguments and the meanings of rstanarm's, so that a call of
#' `stan_glm()` carries over unchanged. `NULL` in place of a prior makes it
#' flat (improper uniform). The lists that rstanarm's own constructors
#' return are accepted too, so either package's constructors may be used
#' whichever is attached first.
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
#'   \eqn{\lambda e^{-\lambda a}}{rate exp(-rate a)}. `normal()`,
#'   `student_t()` and `cauchy()` may be given for it too: they are then
#'   truncated to the positive half-line (half-normal, half-t, half-Cauchy
#'   when centred at 0).
#' * `student_t()` is a Student t prior with `df` degrees of freedom
#'   (recycled like `location` and `scale`, `scale` being the t's scale, not
#'   its standard deviation), and `cauchy()` the t with one degree of
#'   freedom.
#' * `laplace()` is the double exponential prior
#'   \eqn{e^{-|\beta - m|/s}/(2s)}{exp(-|beta - m| / s) / (2 s)} on each
#'   coefficient.
#' * `lasso()` is rstanarm's lasso prior: given a common factor
#'   \eqn{L}{L} with a chi-square distribution of `df` degrees of freedom,
#'   the coefficients are independent Laplace with scales `scale` times
#'   \eqn{L}{L}. The chain samples the coefficients' marginal posterior, with
#'   \eqn{L}{L} integrated out exactly (a Bessel function of the sum of the
#'   scaled absolute deviations), so \eqn{L}{L} has no draws of its own.
#'
#' Where each prior goes, as in rstanarm's stan_glm(): `prior` takes
#' `normal()`, `student_t()`, `cauchy()`, `laplace()` and `lasso()`;
#' `prior_intercept` takes `normal()`, `student_t()` and `cauchy()`;
#' `prior_aux` takes `exponential()`, `normal()`, `student_t()` and
#' `cauchy()`. With `QR = TRUE` (see [mh_glm()]) the coefficients' prior,
#' whichever it is, is on the coefficients of the rotated predictors.
#'
#' @section Not supported:
#' `hs()` and `hs_plus()` (the hierarchical shrinkage priors) are refused:
#' their local scales, one per coefficient, have no closed-form marginal, and
#' sampling them jointly with the coefficients gives the funnel-shaped
#' posterior that an independence proposal cannot follow. Use `lasso()` or
#' `laplace()` for shrinkage, `student_t()` or `cauchy()` for heavy tails, or
#' rstanarm for these priors. `R2()`, a prior of rstanarm's stan_lm() and
#' stan_polr() but not of stan_glm(), is refused too. The constructors exist
#' so that their calls give these messages rather than "could not find
#' function".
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
#'   divided by `sd(y)`, and the scale of a normal, t or Cauchy prior of
#'   sigma multiplied by it.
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
#' for the intercept, with location `mean(y)` for the gaussian family with
#' the identity link;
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
#' student_t(3, 0, 2.5, autoscale = TRUE)
#' lasso(df = 2)
#' exponential(2)
#' fit <- mh_glm(mpg ~ wt + hp, data = mtcars, prior = laplace(0, 1, autoscale = TRUE),
#'               prior_aux = cauchy(0, 5), n_draws = 1000)
#' @name priors
NULL

#' @rdname priors
#' @export
normal <- function(location = 0, scale = NULL, autoscale = FALSE, covariance = NULL) {
  scale <- check_location_scale(location, scale, autoscale)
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

#' @rdname priors
#' @param df Degrees of freedom, positive: of the t prior, a number or one
#'   per coefficient; of the chi-square prior of the lasso's scale factor,
#'   one number.
#' @export
student_t <- function(df = 1, location = 0, scale = NULL, autoscale = FALSE) {
  if (!is_num(df) || !length(df) || !all(is.finite(df)) || any(df <= 0)) {
    stop_arg("`df` must be positive finite numbers, not ", describe(df), ".")
  }
  located_prior("student_t", location, scale, autoscale, df = as.double(df))
}

#' @rdname priors
#' @export
cauchy <- function(location = 0, scale = NULL, autoscale = FALSE) {
  located_prior("cauchy", location, scale, autoscale, df = 1)
}

#' @rdname priors
#' @export
laplace <- function(location = 0, scale = NULL, autoscale = FALSE) {
  located_prior("laplace", location, scale, autoscale, df = NA_real_)
}

#' @rdname priors
#' @export
lasso <- function(df = 1, location = 0, scale = NULL, autoscale = FALSE) {
  df <- check_number(df, "df", 0, what = "a single positive finite number")
  located_prior("lasso", location, scale, autoscale, df = df)
}

#' @rdname priors
#' @param global_df,global_scale,slab_df,slab_scale,df1,df2 The parameters
#'   of rstanarm's hierarchical shrinkage priors; see "Not supported".
#' @export
hs <- function(df = 1, global_df = 1, global_scale = 0.01, slab_df = 4, slab_scale = 2.5) {
  structure(list(dist = "hs", df = df, global_df = global_df, global_scale = global_scale,
                 slab_df = slab_df, slab_scale = slab_scale), class = "morvane_prior")
}

#' @rdname priors
#' @export
hs_plus <- function(df1 = 1, df2 = 1, global_df = 1, global_scale = 0.01, slab_df = 4,
                    slab_scale = 2.5) {
  structure(list(dist = "hs_plus", df1 = df1, df2 = df2, global_df = global_df,
                 global_scale = global_scale, slab_df = slab_df, slab_scale = slab_scale),
            class = "morvane_prior")
}

#' @rdname priors
#' @param what What `location` of the R2 prior describes: `"mode"`,
#'   `"mean"`, `"median"` or `"log"`.
#' @export
R2 <- function(location = NULL, what = c("mode", "mean", "median", "log")) {
  what <- match.arg(what)
  structure(list(dist = "R2", location = location, what = what), class = "morvane_prior")
}

# The checks of a prior's location, scale and autoscale; the scale, 2.5
# when NULL, as rstanarm's default.
check_location_scale <- function(location, scale, autoscale) {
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
  scale
}

# The priors with a location and a scale per coefficient.
located_prior <- function(dist, location, scale, autoscale, df) {
  scale <- check_location_scale(location, scale, autoscale)
  structure(list(dist = dist, df = df, location = as.double(location),
                 scale = as.double(scale), autoscale = autoscale), class = "morvane_prior")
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
  if (pr$dist %in% c("hs", "hs_plus", "R2")) return(paste0(pr$dist, "()"))
  if (pr$dist %in% c("student_t", "lasso")) {
    return(paste0(pr$dist, "(df = ", fmt(pr$df), ", location = ", fmt(pr$location),
                  ", scale = ", fmt(if (adjusted) pr$adjusted_scale else pr$scale), ")"))
  }
  if (pr$dist %in% c("cauchy", "laplace")) {
    return(paste0(pr$dist, "(location = ", fmt(pr$location), ", scale = ",
                  fmt(if (adjusted) pr$adjusted_scale else pr$scale), ")"))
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
    # rstanarm's own constructors give plain lists of the same shape; its
    # cauchy() is a t with one degree of freedom.
    auto <- isTRUE(prior$autoscale)
    prior <- switch(prior$dist,
      normal = normal(prior$location, prior$scale, auto),
      exponential = exponential(1 / prior$scale, auto),
      t = if (isTRUE(all(prior$df == 1))) cauchy(prior$location, prior$scale, auto) else {
        student_t(prior$df, prior$location, prior$scale, auto)
      },
      laplace = laplace(prior$location, prior$scale, auto),
      lasso = lasso(prior$df, prior$location, prior$scale, auto),
      hs = structure(prior, class = "morvane_prior"),
      hs_plus = structure(prior, class = "morvane_prior"),
      R2 = structure(prior, class = "morvane_prior"),
      product_normal = structure(prior, class = "morvane_prior"),
      prior)
  }
  if (inherits(prior, "morvane_prior") && !prior$dist %in% dists) refuse_prior(prior, name)
  if (!inherits(prior, "morvane_prior")) {
    stop_arg("`", name, "` must be ", paste0(dists, "()", collapse = ", "), " or NULL ",
             "(flat), not ", describe(prior), ".")
  }
  prior
}

# Why a prior is not taken where it was given, and what to use instead.
refuse_prior <- function(prior, name) {
  d <- prior$dist
  if (d %in% c("hs", "hs_plus", "product_normal")) {
    stop_arg("`", name, " = ", d, "()` is not supported by mh_glm(): its hierarchical ",
             "shrinkage has no closed-form marginal and would add a scale per coefficient ",
             "to the chain. For shrinkage use `lasso()` or `laplace()`, for heavy tails ",
             "`student_t()` or `cauchy()`, or fit the model with rstanarm.")
  }
  if (identical(d, "R2")) {
    stop_arg("`R2()` is a prior of rstanarm's stan_lm() and stan_polr(), not of ",
             "stan_glm(), and mh_glm() does not take it either; give the coefficients a ",
             "`normal()`, `student_t()` or `lasso()` prior instead.")
  }
  if (identical(name, "prior_intercept")) {
    stop_arg("`prior_intercept` must be normal(), student_t() or cauchy() (as in ",
             "rstanarm), or NULL (flat), not ", d, "().")
  }
  if (identical(name, "prior_aux")) {
    stop_arg("`prior_aux` must be exponential(), normal(), student_t() or cauchy() (as in ",
             "rstanarm; the last three on the positive half-line), or NULL (flat), not ",
             d, "().")
  }
  stop_arg("`prior` must be normal(), student_t(), cauchy(), laplace() or lasso() (as in ",
           "rstanarm), or NULL (flat), not ", d, "().")
}

coef_prior_dists <- c("normal", "student_t", "cauchy", "laplace", "lasso")
intercept_prior_dists <- c("normal", "student_t", "cauchy")
aux_prior_dists <- c("exponential", "normal", "student_t", "cauchy")

default_prior_intercept <- function(family) normal(0, 2.5, autoscale = TRUE)
default_prior_coef <- function(family) normal(0, 2.5, autoscale = TRUE)

# The priors as the sampler takes them: a normal prior on the coefficient
# vector (location, precision; NULL when no coefficient has a normal
# prior), the rate of the exponential prior on the auxiliary parameter (0
# for flat), the other priors packed for the compiled posterior
# (`prior_terms`, NULL when there are none), and the record that
# prior_summary() shows. The intercept's prior is on the intercept of the
# centred model, beta0 + xbar' beta, so the precision is A' D A with A the
# map from the coefficients to the centred ones, and the other priors are
# densities of rows of A times the coefficients.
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
  # The priors other than normal: one term per coordinate of A beta.
  terms <- list(coord = integer(), kind = numeric(), location = numeric(), scale = numeric(),
                df = numeric())
  add_terms <- function(pr, coord, loc, scale) {
    code <- prior_kind_code(pr$dist)
    df <- if (pr$dist %in% c("student_t", "cauchy", "lasso")) pr$df else 0
    terms$coord <<- c(terms$coord, coord)
    terms$kind <<- c(terms$kind, rep(code, length(coord)))
    terms$location <<- c(terms$location, loc)
    terms$scale <<- c(terms$scale, scale)
    terms$df <<- c(terms$df, rep_len(df, length(coord)))
  }

  D <- matrix(0, p, p)
  loc <- numeric(p)
  if (!is.null(prior) && length(slopes)) {
    k <- length(slopes)
    if (!length(prior$location) %in% c(1L, k) ||
        (is.null(prior$covariance) && !length(prior$scale) %in% c(1L, k))) {
      stop_arg("`prior` must have one location and scale, or one for each of the ", k,
               " coefficients.")
    }
    if (identical(prior$dist, "student_t") && !length(prior$df) %in% c(1L, k)) {
      stop_arg("`prior` must have one `df`, or one for each of the ", k, " coefficients.")
    }
    if (!is.null(prior$covariance)) {
      loc[slopes] <- rep_len(prior$location, k)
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
      if (identical(prior$dist, "normal")) {
        loc[slopes] <- rep_len(prior$location, k)
        D[cbind(slopes, slopes)] <- 1 / adj^2
      } else {
        add_terms(prior, slopes, rep_len(prior$location, k), adj)
      }
    }
    record$prior <- c(prior, list(adjusted_scale = adj, QR = !is.null(rot)))
  } else {
    record$prior <- NULL
  }
  if (has_icpt) {
    pi <- prior_intercept
    if (!is.null(pi)) {
      if (length(pi$location) != 1L || length(pi$scale) != 1L || !is.null(pi$covariance) ||
          length(pi$df) > 1L) {
        stop_arg("`prior_intercept` must have a single location and scale.")
      }
      # (at mean(y) for the identity link only: under the log link the
      # intercept is not on the scale of y, and rstanarm keeps it at 0)
      if (on_y && !intercept_given && builtin_family(family)$link == "identity") {
        pi$location <- mean(y)
      }
      adj <- pi$scale * if (pi$autoscale) sd_y else 1
      if (identical(pi$dist, "normal")) {
        D[icpt, icpt] <- 1 / adj^2
        loc[icpt] <- pi$location
      } else {
        add_terms(pi, icpt, pi$location, adj)
      }
      record$prior_intercept <- c(pi, list(adjusted_scale = adj))
    }
  }
  aux_prior <- c(0, 0, 1, 1)
  if (!is.null(prior_aux) && aux != "none") {
    if (identical(prior_aux$dist, "exponential")) {
      rate <- prior_aux$rate / if (prior_aux$autoscale) sd_y else 1
      aux_prior <- c(prior_kind_code("exponential"), rate, 1, 1)
      record$prior_aux <- c(prior_aux, list(adjusted_rate = rate, aux_name = aux))
    } else {
      if (length(prior_aux$location) != 1L || length(prior_aux$scale) != 1L ||
          length(prior_aux$df) > 1L || !is.null(prior_aux$covariance)) {
        stop_arg("`prior_aux` must have a single location and scale.")
      }
      rate <- 0
      adj <- prior_aux$scale * if (prior_aux$autoscale) sd_y else 1
      aux_prior <- c(prior_kind_code(prior_aux$dist), prior_aux$location, adj,
                     if (prior_aux$dist == "normal") 1 else prior_aux$df)
      record$prior_aux <- c(prior_aux, list(adjusted_scale = adj, aux_name = aux))
    }
  } else {
    rate <- 0
    if (aux != "none") record$prior_aux <- list(dist = "flat", aux_name = aux)
  }
  # A maps the coefficients to those the priors are on: the intercept of
  # the centred model, and the slopes or (with QR) theta = R* beta.
  xbar <- if (has_icpt && length(slopes)) colMeans(X)[slopes]
  # A itself (p x p) only where it is needed: for the rows the prior terms
  # are on, and for a rotation or a prior covariance.
  full_A <- function() {
    A <- diag(p)
    if (!is.null(xbar)) A[icpt, slopes] <- xbar
    if (!is.null(rot)) A[slopes, slopes] <- rot$R
    A
  }
  prior_terms <- if (length(terms$coord) || aux_prior[1L] > prior_kind_code("exponential")) {
    pack_prior_terms(aux_prior, terms, full_A()[terms$coord, , drop = FALSE], p)
  }
  # Which coordinates of A beta have a proper prior (A is invertible).
  proper <- diag(D) > 0 | seq_len(p) %in% terms$coord
  if (all(D == 0)) {
    return(list(location = numeric(), precision = matrix(0, 0, 0), aux_rate = rate,
                prior_terms = prior_terms, proper = proper, record = record))
  }
  if (is.null(rot) && (is.null(prior) || is.null(prior$covariance))) {
    # the location of the coefficients themselves, A^-1 loc
    location <- loc
    if (!is.null(xbar)) location[icpt] <- loc[icpt] - sum(xbar * loc[slopes])
    P <- centred_precision(diag(D), icpt, slopes, xbar)
  } else {
    A <- full_A()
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
  list(location = location, precision = P, aux_rate = rate, prior_terms = prior_terms,
       proper = proper, record = record)
}

# The codes of the compiled posterior's prior kinds.
prior_kind_code <- function(dist) {
  switch(dist, flat = 0, exponential = 1, normal = 2, student_t = 3, cauchy = 3,
         laplace = 4, smooth_laplace = 5, lasso = 6)
}

# The priors other than the normal ones as the compiled posterior takes
# them: c(aux kind, rate or location, scale, df, m, p, per term (kind,
# location, scale, df), then per row of `rows` its count of non-zero
# entries, their 0-based columns and their values). A slope's row has one
# entry, so that a model of thousands of coefficients costs one product
# per coefficient, not a p x p matrix.
pack_prior_terms <- function(aux_prior, terms, rows, p) {
  m <- length(terms$kind)
  sparse <- lapply(seq_len(m), function(j) {
    at <- which(rows[j, ] != 0)
    c(length(at), at - 1, rows[j, at])
  })
  c(aux_prior, m, p, rbind(terms$kind, terms$location, terms$scale, terms$df),
    unlist(sparse))
}

# The terms of pack_prior_terms(), with each row as its columns (`index`,
# from 1) and values.
unpack_prior_terms <- function(v) {
  m <- v[5L]
  tm <- matrix(v[6L + seq_len(4 * m)], 4L)
  at <- 6 + 4 * m
  index <- value <- vector("list", m)
  for (j in seq_len(m)) {
    k <- v[at + 1]
    index[[j]] <- v[at + 1 + seq_len(k)] + 1
    value[[j]] <- v[at + 1 + k + seq_len(k)]
    at <- at + 1 + 2 * k
  }
  list(aux = list(kind = v[1L], location = v[2L], scale = v[3L], df = v[4L]), p = v[6L],
       kind = tm[1L, ], location = tm[2L, ], scale = tm[3L, ], df = tm[4L, ],
       index = index, value = value)
}

# The model that the search for the mode and the proposal's curvature read:
# a laplace's |r| is smoothed to sqrt(r^2 + s^2) - s (the same scale and
# tails, curvature 1 / s^2 at its centre), and the lasso terms become such
# terms with their scale times an estimate of the common scale factor L,
# `factor` (lasso_factor()), or by default its prior mean df. The chain
# itself samples the exact posterior.
search_model <- function(gm, factor = NULL) {
  v <- gm$prior_terms
  if (is.null(v)) return(gm)
  m <- v[5L]
  pos <- 6L + 4L * (seq_len(m) - 1L)
  kind <- v[pos + 1L]
  lasso <- kind == prior_kind_code("lasso")
  if (any(lasso)) {
    if (is.null(factor)) factor <- v[pos + 4L][lasso][1L]
    v[pos + 3L][lasso] <- v[pos + 3L][lasso] * factor
  }
  v[pos + 1L][kind %in% c(prior_kind_code("laplace"), prior_kind_code("lasso"))] <-
    prior_kind_code("smooth_laplace")
  gm$prior_terms <- v
  gm
}

# The lasso's scale factor estimated at the coefficients `at`
# (lasso_scale_factor()), or NULL when the model has no lasso terms.
lasso_factor <- function(gm, at) {
  v <- gm$prior_terms
  if (is.null(v)) return(NULL)
  pt <- unpack_prior_terms(v)
  lasso <- which(pt$kind == prior_kind_code("lasso"))
  if (!length(lasso)) return(NULL)
  r <- vapply(lasso, function(j) sum(pt$value[[j]] * at[pt$index[[j]]]) - pt$location[j], 0)
  lasso_scale_factor(sum(abs(r) / pt$scale[lasso]), pt$df[lasso[1L]] / 2 - length(lasso))
}

# The lasso's density in T = sum |r_j| / s_j is
# (2T)^(lambda / 2) K_lambda(sqrt(2T)), whose log has the slope
# -K_(lambda - 1)(x) / (x K_lambda(x)) at x = sqrt(2T): that of Laplace
# terms with scales s_j L for L = x K_lambda(x) / K_(lambda - 1)(x).
lasso_scale_factor <- function(T, lambda) {
  if (!(is.finite(T) && T > 0)) return(1)
  x <- sqrt(2 * T)
  L <- x * exp(log_bessel_k(x, abs(lambda)) - log_bessel_k(x, abs(lambda - 1)))
  if (is.finite(L) && L > 0) L else 1
}

# log K_nu(x), by the upward recurrence in the order beyond where R's
# besselK() overflows (as the compiled posterior forms it).
log_bessel_k <- function(x, nu) {
  direct <- besselK(x, nu, expon.scaled = TRUE)
  if (nu < 50 && is.finite(direct) && direct > 0) return(log(direct) - x)
  nu0 <- nu - floor(nu)
  k0 <- besselK(x, nu0, expon.scaled = TRUE)
  k1 <- besselK(x, nu0 + 1, expon.scaled = TRUE)
  m <- nu0 + seq_len(max(0, round(nu - nu0) - 1))
  ratio <- k1 / k0
  log_k <- log(k1) - x
  for (mm in m) {
    ratio <- 1 / ratio + 2 * mm / x
    log_k <- log_k + log(ratio)
  }
  log_k
}

# The gradient and Hessian of the log density of the prior terms at the
# coefficients `beta` (with `expected`, a negative curvature everywhere:
# the t's Fisher information), and of the auxiliary parameter's prior with
# respect to u = log a (its Jacobian excluded).
prior_terms_derivatives <- function(pt, beta, expected = FALSE) {
  m <- length(pt$kind)
  r <- vapply(seq_len(m), function(j) sum(pt$value[[j]] * beta[pt$index[[j]]]), 0) -
    pt$location
  s <- pt$scale
  g <- h <- numeric(length(r))
  t <- pt$kind == 3
  if (any(t)) {
    nu <- pt$df[t]
    den <- nu * s[t]^2 + r[t]^2
    g[t] <- -(nu + 1) * r[t] / den
    h[t] <- if (expected) -(nu + 1) / ((nu + 3) * s[t]^2) else {
      (nu + 1) * (r[t]^2 - nu * s[t]^2) / den^2
    }
  }
  sm <- pt$kind == 5
  if (any(sm)) {
    q <- r[sm]^2 + s[sm]^2
    g[sm] <- -r[sm] / (s[sm] * sqrt(q))
    h[sm] <- -s[sm] / q^1.5
  }
  gradient <- numeric(pt$p)
  hessian <- matrix(0, pt$p, pt$p)
  for (j in seq_len(m)) {
    at <- pt$index[[j]]
    a <- pt$value[[j]]
    gradient[at] <- gradient[at] + g[j] * a
    hessian[at, at] <- hessian[at, at] + h[j] * tcrossprod(a)
  }
  list(gradient = gradient, hessian = hessian)
}

aux_prior_derivatives <- function(ap, u) {
  a <- exp(u)
  if (ap$kind == 2) {
    d1 <- -(a - ap$location) / ap$scale^2
    d2 <- -1 / ap$scale^2
  } else if (ap$kind == 3) {
    r <- a - ap$location
    den <- ap$df * ap$scale^2 + r^2
    d1 <- -(ap$df + 1) * r / den
    d2 <- (ap$df + 1) * (r^2 - ap$df * ap$scale^2) / den^2
  } else if (ap$kind == 1) {
    d1 <- -ap$location
    d2 <- 0
  } else {
    d1 <- d2 <- 0
  }
  list(g = a * d1, h = a * d1 + a^2 * d2)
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
