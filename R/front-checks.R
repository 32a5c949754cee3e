# Argument checks shared by the exported functions. Every check stops with a
# message that names the argument and says what was expected, so that a bad
# call never reaches the compiled routines.

stop_arg <- function(...) stop(paste0(...), call. = FALSE)
warning_arg <- function(...) warning(paste0(...), call. = FALSE)

# A short description of an object for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
  # A Date, a factor and the like are described by their class, not by the
  # type that holds them.
  if (is.object(x) && !is.matrix(x)) return(sprintf("an object of class \"%s\"", class(x)[1]))
  if (is.matrix(x)) {
    return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), typeof(x)))
  }
  if (is.atomic(x)) {
    return(sprintf("%s %s vector of length %d", article(typeof(x)), typeof(x), length(x)))
  }
  sprintf("an object of class \"%s\"", class(x)[1])
}

article <- function(word) if (grepl("^[aeiou]", word)) "an" else "a"

is_num <- function(x) (is.double(x) || is.integer(x)) && !is.object(x)

# One pass and no temporary on the common path, which matters for a model
# matrix of many millions of entries: the sum of finite doubles is finite (R
# accumulates it in extended precision), while an NA, NaN or infinite entry
# makes it NA, NaN or infinite. Only a sum that overflows leaves the answer
# to the elementwise test. Integers are finite unless NA.
all_finite <- function(x) {
  if (!is.double(x)) return(!anyNA(x))
  is.finite(sum(x)) || all(is.finite(x))
}

check_num_matrix <- function(x, name, nrow = NULL, ncol = NULL, nrow_what = NULL,
                             ncol_what = NULL) {
  if (!is.matrix(x) || !(is.double(x) || is.integer(x))) {
    stop_arg("`", name, "` must be a numeric matrix, not ", describe(x), ".")
  }
  if (!is.null(nrow) && nrow(x) != nrow) {
    stop_arg("`", name, "` must have ", nrow, " rows", nrow_what, ", not ", nrow(x), ".")
  }
  if (!is.null(ncol) && ncol(x) != ncol) {
    stop_arg("`", name, "` must have ", ncol, " columns", ncol_what, ", not ", ncol(x), ".")
  }
  if (!all_finite(x)) {
    stop_arg("`", name, "` must not contain missing, NaN or infinite values.")
  }
  # Only an integer matrix is converted: on a double one that the caller
  # also holds, storage.mode<- would make a wrapper whose data the compiled
  # code then copies in full.
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# A sparse model matrix of the Matrix package, taken as a dgCMatrix (the
# compressed columns the compiled passes read in place; any other sparse
# class is converted once, which copies only its non-zeros). Its slots are
# checked as the Matrix package checks them, and its values must be finite,
# as those of a dense X.
is_sparse_matrix <- function(x) isS4(x) && methods::is(x, "sparseMatrix")

check_sparse_matrix <- function(x, name) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop_arg("`", name, "` is a sparse matrix, which needs the Matrix package.")
  }
  if (!methods::is(x, "dgCMatrix")) {
    x <- tryCatch(methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"),
                              "dMatrix"),
                  error = function(e) {
                    stop_arg("`", name, "` is a sparse matrix of class ", class(x)[1L],
                             " that cannot be converted to a dgCMatrix: ",
                             conditionMessage(e))
                  })
  }
  valid <- tryCatch(methods::validObject(x, test = TRUE), error = function(e) conditionMessage(e))
  if (!isTRUE(valid)) {
    stop_arg("`", name, "` is not a valid sparse matrix (dgCMatrix): ",
             paste(valid, collapse = "; "), ".")
  }
  if (!all(is.finite(x@x))) {
    stop_arg("`", name, "` must not contain missing, NaN or infinite values.")
  }
  x
}

# The non-zeros a sparse X stores, 0 for a dense one: what the compiled
# passes' copy of it by rows costs (memory.R).
stored_entries <- function(X) if (is_sparse_matrix(X)) length(X@x) else 0

check_num_vector <- function(x, name, len, len_what = "") {
  if (is.matrix(x) && (ncol(x) == 1L || nrow(x) == 1L)) x <- drop(x)
  if (!is_num(x) || is.matrix(x) || !is.null(dim(x))) {
    stop_arg("`", name, "` must be a numeric vector, not ", describe(x), ".")
  }
  if (length(x) != len) {
    stop_arg("`", name, "` must have length ", len, len_what, ", not ", length(x), ".")
  }
  if (!all_finite(x)) {
    stop_arg("`", name, "` must not contain missing, NaN or infinite values.")
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

check_number <- function(x, name, lower = -Inf, strict = TRUE, what = NULL) {
  ok <- is_num(x) && length(x) == 1L && is.finite(x) &&
    (if (strict) x > lower else x >= lower)
  if (!ok) {
    if (is.null(what)) {
      what <- if (is.finite(lower)) {
        sprintf("a single finite number %s %s", if (strict) "greater than" else "of at least",
                format(lower))
      } else {
        "a single finite number"
      }
    }
    stop_arg("`", name, "` must be ", what, ", not ", describe_value(x), ".")
  }
  as.double(x)
}

describe_value <- function(x) {
  if (is_num(x) && length(x) == 1L) return(format(x))
  describe(x)
}

check_count <- function(x, name, min = 0L) {
  ok <- is_num(x) && length(x) == 1L && is.finite(x) && x == round(x) &&
    x >= min && x <= .Machine$integer.max
  if (!ok) {
    stop_arg("`", name, "` must be a single whole number of at least ", min,
             if (is_num(x) && length(x) == 1L && !is.na(x) && x > .Machine$integer.max) {
               paste0(" and at most ", .Machine$integer.max, " (the largest integer R ",
                      "holds)")
             }, ", not ", describe_value(x), ".")
  }
  as.integer(x)
}

# Symmetric square matrix check with a tolerance relative to the largest entry.
check_symmetric <- function(x, name) {
  tol <- sqrt(.Machine$double.eps) * max(1, max(abs(x)))
  if (max(abs(x - t(x))) > tol) {
    stop_arg("`", name, "` must be a symmetric matrix.")
  }
  invisible(x)
}

check_family <- function(family) {
  if (!is.character(family) || length(family) != 1L || is.na(family) ||
      !family %in% c(family_names, mgcv_family_names, linked_family_names)) {
    stop_arg("`family` must be one of ", paste0("\"", family_names, "\"", collapse = ", "),
             ", one of the families under another link ",
             paste0("\"", linked_family_names, "\"", collapse = ", "),
             " (or the family object, e.g. binomial(link = \"probit\"))",
             ", or one of mgcv's families ",
             paste0("\"", mgcv_family_names, "\"", collapse = ", "), " with `theta`",
             "; got ", if (is.character(family) && length(family) == 1L) {
               paste0("\"", family, "\"")
             } else {
               describe(family)
             }, ".")
  }
  family
}

# `family` as a name or as an R family object, with the negative binomial's
# size, which a family object carries itself. Returns list(family, theta),
# theta NULL for a family without one.
check_family_theta <- function(family, theta) {
  if (!inherits(family, "family")) {
    family <- check_family(family)
    return(list(family = family, theta = check_theta(theta, family)))
  }
  name <- family$family
  link <- family$link
  if (is.character(name) && length(name) > 1L &&
      all(grepl("^Negative Binomial\\(", name))) {
    # mgcv's negbin() with several sizes, a range for gam() to search.
    stop_arg("`family` is a negative binomial family with ", length(name), " sizes (",
             paste(sub("^Negative Binomial\\((.*)\\)$", "\\1", name), collapse = ", "),
             "), but sampling needs one fixed size: give a family with a single theta, ",
             "or \"nb\" with `theta`.")
  }
  if (!(is.character(name) && length(name) == 1L)) name <- paste(name, collapse = " ")
  target <- object_family(name, link)
  if (is.null(target)) {
    stop_arg("`family` must be one of ", paste0("\"", family_names, "\"", collapse = ", "),
             " or one of the family objects gaussian(), poisson(), binomial(), ",
             "Gamma(link = \"log\") and MASS::negative.binomial(theta), with those links ",
             "(mgcv's families by name: ",
             paste0("\"", mgcv_family_names, "\"", collapse = ", "), " with `theta`); ",
             "got family ", paste(name, collapse = " "), " with link ",
             paste(link, collapse = " "), ".")
  }
  if (!builtin_family(target)$theta) return(list(family = target, theta = NULL))
  own <- family_theta(family)
  if (!is.null(theta)) {
    theta <- check_theta(theta, target)
    if (!isTRUE(all.equal(theta, own))) {
      stop_arg("`theta` (", format(theta), ") differs from the size of the negative ",
               "binomial `family` (", format(own), "); give only one of them.")
    }
  }
  list(family = target, theta = own)
}

# The size of a negative binomial family object: MASS keeps it as `.Theta`
# in the environment of its functions, mgcv's negbin() behind getTheta().
family_theta <- function(family) {
  theta <- if (is.function(family$getTheta)) {
    get_theta <- family$getTheta
    if ("trans" %in% names(formals(get_theta))) get_theta(TRUE) else get_theta()
  } else if (is.function(family$variance)) {
    get0(".Theta", envir = environment(family$variance))
  }
  theta <- as.numeric(theta)
  if (length(theta) != 1L || !is.finite(theta) || theta <= 0) {
    stop_arg("The negative binomial `family` does not hold a single positive size ",
             "(theta); give the family as \"nb\" with `theta`.")
  }
  check_theta_range(theta, "The negative binomial `family`'s size (theta)")
}

# The negative binomial's information has theta^2 in it, which overflows
# beyond about 1.3e154; long before that (from about 1e15 on) the family is
# the poisson to working precision.
max_theta <- 1e150
check_theta_range <- function(theta, what = "`theta`") {
  if (theta > max_theta) {
    stop_arg(what, " is ", format(theta), ", beyond the largest size the negative binomial ",
             "can be evaluated at (", format(max_theta), ": its information holds theta^2). ",
             "So large a size makes it the poisson to working precision: use family ",
             "\"poisson\", or a size of at most ", format(max_theta), ".")
  }
  theta
}

# A sampled scale (the gaussian's sigma, the gamma's shape) is estimated
# from squares of the response, which overflow beyond about 1.3e154.
max_scaled_response <- 1e150
check_scaled_response <- function(y, family, fix = "or give `scale`") {
  top <- max(abs(y))
  if (top > max_scaled_response) {
    stop_arg("`y` reaches ", format(top), " in magnitude; with a sampled scale (family \"",
             family, "\") the squares of the response must be finite, so it must stay within ",
             format(max_scaled_response), ". Rescale it (dividing by a power of 10; with the ",
             "log link that moves only the intercept)", if (nzchar(fix)) paste0(", ", fix), ".")
  }
  invisible(y)
}

check_theta <- function(theta, family) {
  rec <- builtin_family(family)
  if (isTRUE(rec$extended)) return(rec$check_theta(theta))
  if (!rec$theta) return(NULL)
  if (is.null(theta)) {
    stop_arg("`theta` (the negative binomial size) is required when `family` is \"nb\".")
  }
  theta <- check_number(theta, "theta", lower = 0,
                        what = "a single positive finite number (the negative binomial size)")
  check_theta_range(theta)
}

# Range of the response that each family's log-likelihood is meant for.
check_response <- function(y, family) {
  rec <- builtin_family(family)
  bad <- rec$support(y)
  if (!is.null(bad)) {
    stop_arg("`y` must hold ", bad, " for family \"", family, "\".")
  }
  if (rec$counts) check_whole_counts(y, family)
  invisible(y)
}

# The poisson and negative binomial likelihoods are those of whole counts:
# the sampler's terms would accept fractions, but the pointwise densities
# (log_lik(), loo) and the simulated responses would not be of the same model.
check_whole_counts <- function(y, family, what = "`y`") {
  # Compiled: R's temporaries of a long response would be the run's
  # largest memory.
  bad <- non_whole_counts_cpp(as.double(y))
  count <- bad[[1L]]
  first <- bad[[2L]]
  if (count > 0) {
    stop_arg(what, " must hold whole counts for family \"", family, "\"; ",
             format(count, scientific = FALSE), " value", if (count > 1) "s are" else " is",
             " not (the first, element ", format(first, scientific = FALSE), ", is ",
             format(y[first]), "). For rates, model the counts with ",
             "the log of the exposure as `offset`; for a continuous response, use the ",
             "gaussian or gamma family.")
  }
}

# A factor or text response where numbers are needed, with what to give
# instead; NULL when `y` is not one.
refuse_factor_response <- function(y, family) {
  if (!is.factor(y) && !is.character(y)) return(invisible(NULL))
  what <- if (is.factor(y)) "a factor" else "a character vector"
  fam <- if (inherits(family, "family")) family$family else as.character(family)[1L]
  rec <- if (isTRUE(fam %in% names(builtin_families))) {
    builtin_family(fam)
  } else if (isTRUE(grepl("^Negative Binomial", fam))) {
    builtin_family("nb")
  }
  hint <- if (isTRUE(rec$trials)) {
    paste0("for the binomial give the proportion of successes (for 0/1 outcomes, e.g. ",
           "as.numeric(y == \"", if (is.factor(y)) levels(y)[nlevels(y)] else "yes",
           "\")) with the numbers of trials as `weights`")
  } else if (!is.null(rec$factor_hint)) {
    rec$factor_hint
  } else if (isTRUE(rec$counts)) {
    "the count families need whole non-negative counts, not categories"
  } else {
    "give the numeric response"
  }
  stop_arg("`y` is ", what, "; ", hint, ".")
}

# A data frame where a model matrix is needed: accepted when every column is
# numeric (it is then that matrix), otherwise refused with how to build one.
data_frame_matrix <- function(x, name) {
  if (!is.data.frame(x)) return(x)
  num <- vapply(x, function(v) is_num(v) || is.logical(v), logical(1))
  if (!all(num)) {
    stop_arg("`", name, "` is a data frame with columns that are not numeric (",
             paste0("`", names(x)[!num], "`", collapse = ", "), "); build the model ",
             "matrix with model.matrix(), e.g. model.matrix(~ ., data = ", name, "), or ",
             "give a formula and the data frame to mh_glm().")
  }
  m <- as.matrix(x)
  storage.mode(m) <- "double"
  m
}

check_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1, n))
  weights <- check_num_vector(weights, "weights", n, " (the number of rows of `X`)")
  if (any(weights < 0)) stop_arg("`weights` must not be negative.")
  weights
}

check_offset <- function(offset, n) {
  if (is.null(offset)) return(rep(0, n))
  check_num_vector(offset, "offset", n, " (the number of rows of `X`)")
}

check_penalty <- function(S, p) {
  if (is.null(S)) return(matrix(0, p, p))
  S <- check_num_matrix(S, "S", p, p, " (the number of coefficients)",
                        " (the number of coefficients)")
  check_symmetric(S, "S")
  check_semidefinite(S, "S")
  unname(S)
}

# A penalty beta' S beta / 2 that is negative somewhere rewards coefficients
# for growing: the log posterior is then unbounded along that direction and
# the draws are meaningless. Eigenvalues down to a rounding error below zero
# are what sums of semi-definite matrices (mgcv's penalties) give.
check_semidefinite <- function(S, name) {
  if (!any(S != 0)) return(invisible(S))
  # A Cholesky factorisation of S plus a rounding-sized ridge succeeds for
  # every semi-definite S and costs a fraction of an eigen decomposition,
  # which is only needed for the message.
  tol <- 1e-8 * max(abs(diag(S)), .Machine$double.xmin)
  if (!is.null(tryCatch(chol(S + diag(tol, nrow(S))), error = function(e) NULL))) {
    return(invisible(S))
  }
  ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < -tol) {
    stop_arg("`", name, "` must be positive semi-definite (a penalty); its smallest ",
             "eigenvalue is ", format(signif(min(ev), 3)), ", so the log posterior ",
             "grows without bound along that direction.")
  }
  invisible(S)
}

# The upper Cholesky factor of the proposal covariance.
proposal_factor <- function(V, p) {
  V <- check_num_matrix(V, "V", p, p, " (the number of coefficients)",
                        " (the number of coefficients)")
  check_symmetric(V, "V")
  R <- tryCatch(chol(unname(V)), error = function(e) NULL)
  if (is.null(R)) {
    stop_arg("`V` is not positive definite, so it cannot serve as the proposal ",
             "covariance (its Cholesky factorisation failed).")
  }
  R
}

# `start` is a vector of length p (used by every chain) or a matrix with one
# row per chain. Returns a list of start vectors, one per chain.
check_start <- function(start, p, chains) {
  if (is.matrix(start) && nrow(start) > 1L) {
    start <- check_num_matrix(start, "start", chains, p, " (one row per chain)",
                              " (the number of coefficients)")
    return(lapply(seq_len(chains), function(k) start[k, ]))
  }
  start <- check_num_vector(start, "start", p, " (the number of coefficients)")
  rep(list(start), chains)
}

check_cluster <- function(cl) {
  if (!is.null(cl) && !inherits(cl, "cluster")) {
    stop_arg("`cl` must be a cluster made by parallel::makeCluster(), or NULL; not ",
             describe(cl), ".")
  }
  if (!is.null(cl)) {
    refuse_unusable_cluster(cl)
    refuse_repeated_connections(cl)
  }
  cl
}

# The random walk's variance factor that `rw_scale = NULL` asks for: the
# classical optimum for a Gaussian target, 2.38^2 / p (Roberts, Gelman and
# Gilks, 1997), which keeps the walk's acceptance near a quarter at any p,
# where a fixed factor lets it collapse as p grows (0.25 gave 0.002 at
# p = 143 in bench/bench-defaults.R).
default_rw_scale <- function(p) 2.38^2 / p

# `rw_scale` as given, or the dimension-scaled walk when it is NULL. Every
# sampler resolves it here, so that they share one rule.
resolve_rw_scale <- function(rw_scale, p) {
  if (is.null(rw_scale)) return(default_rw_scale(p))
  check_number(rw_scale, "rw_scale", 0, strict = FALSE,
               what = paste("a single finite number of at least 0",
                            "(0 switches the random-walk step off), NULL or \"auto\""))
}

# Controls of the chain shared by all samplers; `p` is the number of
# coefficients, which the default of `rw_scale` depends on. Where the chains
# run is checked with the other execution settings, in check_execution().
check_controls <- function(n_draws, burnin, thin, df, rw_scale, chains, p) {
  list(
    n_draws = check_count(n_draws, "n_draws", 1L),
    burnin = check_count(burnin, "burnin", 0L),
    thin = check_count(thin, "thin", 1L),
    df = check_number(df, "df", 0, what = "a single positive finite number"),
    rw_scale = resolve_rw_scale(rw_scale, p),
    chains = check_count(chains, "chains", 1L)
  )
}

# `threads` for the built-in sampler, with a warning when this build,
# process or machine cannot give what was asked for (the draws are the same
# anyway). The number asked for goes on: each process (a node of `cl` on
# another machine, say) gives what it can. "auto" goes on as it is, until
# the run knows how many chains run at once (resolve_threads()).
check_threads <- function(threads) {
  if (identical(threads, "auto")) return(threads)
  threads <- check_count(threads, "threads", 1L)
  if (threads > 1L) {
    most <- sampling_limit("max_threads")
    if (threads > most) stop_arg("`threads` must be at most ", most, ".")
    limit <- thread_limit(threads)
    msg <- thread_limit_message(threads, limit)
    if (!is.null(msg)) {
      warning(structure(class = c("morvane_threads_warning", "warning", "condition"),
                        list(message = msg, call = NULL)))
    }
  }
  threads
}

coef_names <- function(p, ...) {
  for (nm in list(...)) {
    if (!is.null(nm) && length(nm) == p && !anyNA(nm) && all(nzchar(nm))) return(nm)
  }
  paste0("beta", seq_len(p))
}

# A binomial response is a number of successes out of a number of trials
# (the proportion y times the prior weight). glm() fits fractional counts
# with a warning, and so does mh_glm(): the likelihood is defined for them
# (quasi-binomial data, or weights that rescale), but they are no counts,
# so posterior_predict() refuses fractional trials and log_lik() takes the
# binomial coefficient through lgamma().
warn_fractional_binomial <- function(y, trials) {
  k <- trials * y
  frac <- function(v) abs(v - round(v)) > 1e-8 * pmax(1, abs(v))
  bad <- which(frac(trials) | frac(k))
  if (length(bad)) {
    i <- bad[1L]
    warning_arg("The binomial response has non-integer counts in ", length(bad), " row",
                if (length(bad) > 1L) "s", " (the first, row ", i, ", has ", format(k[i]),
                " successes out of ", format(trials[i]), " trials), as glm() warns. The ",
                "model is fitted with the likelihood as it stands, but posterior_predict() ",
                "draws whole numbers of successes and refuses fractional numbers of trials. ",
                "Give whole counts (a cbind(successes, failures) response, or proportions ",
                "with whole numbers of trials as `weights`).")
  }
  invisible(NULL)
}
