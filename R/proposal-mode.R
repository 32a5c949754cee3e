# The posterior mode and curvature that centre and shape the t proposal when
# the caller gives no `mode` or `V`: penalised Fisher scoring for the
# built-in families, optim() for a log-likelihood written in R.

# The per-observation information, starting linear predictor and score of
# each family are in its record (R/families.R).

# X' diag(w) X + S / scale, the negative Hessian of the log posterior when w
# holds the prior weights times an information per observation over scale.
# The one-argument crossprod() is a symmetric rank-k update, half the work
# of a general product (w is never negative). A tall X goes through in
# blocks of rows, so that the weighted copy never holds more than about
# 2^20 entries however large n is.
penalised_information <- function(X, w, S, scale, block = 2^20) {
  n <- nrow(X)
  rows <- max(1L, floor(block / ncol(X)))
  if (n <= rows) return(crossprod(X * sqrt(w)) + S / scale)
  H <- S / scale
  for (first in seq(1L, n, by = rows)) {
    idx <- first:min(n, first + rows - 1L)
    H <- H + crossprod(X[idx, , drop = FALSE] * sqrt(w[idx]))
  }
  H
}

# Upper Cholesky factor of a negative Hessian, NULL when it is not positive
# definite.
safe_chol <- function(H) tryCatch(chol(H), error = function(e) NULL)

# H^{-1} b from the upper Cholesky factor R of H.
chol_solve <- function(R, b) drop(backsolve(R, backsolve(R, b, transpose = TRUE)))

# From this many coefficients on, a negative Hessian is first looked at for
# a structure that solves it without a dense factor: at p = 3,000 one dense
# Cholesky factor takes seconds on the reference LAPACK, and its inverse
# more than twice that. Below it the dense factor is cheap and the search
# keeps its doubles.
wide_p <- 500L

# A factor of the symmetric negative Hessian `Hn` for the Newton steps:
# list(solve(b) = Hn^{-1} b, inverse() = Hn^{-1}, or NULL where the factor
# only approximates Hn, structured = whether it is one of the structured
# factors below), or NULL when Hn is not positive definite. Wide matrices
# try, in turn,
#   - Hn = B + c a a' with B sparse: `low` = list(c, a) is a rank-one part
#     known to be dense (the centred intercept's prior, which couples every
#     slope), B a sparse factor (sparse_factor()), and the rank one by the
#     Woodbury identity;
#   - Hn = B + L L' with `base` = B, sparse (the penalty, as the triplets
#     of sparse_upper()), and the rest of low rank (fewer rows than
#     coefficients): a pivoted Cholesky factor L, checked entry by entry
#     against Hn - B; as it stops at a tolerance, its solves serve the
#     steps and not the covariance;
# and otherwise the dense Cholesky factor, as narrow ones always take.
newton_factor <- function(Hn, low = NULL, base = NULL) {
  if (nrow(Hn) >= wide_p) {
    f <- structured_factor(Hn, low, base)
    if (!is.null(f)) return(f)
  }
  R <- safe_chol(Hn)
  if (is.null(R)) return(NULL)
  list(solve = function(b) chol_solve(R, b), inverse = function() chol2inv(R),
       structured = FALSE)
}

# The structured factors of newton_factor(), NULL where neither applies (or
# where B is not positive definite, for the dense factor to judge Hn).
structured_factor <- function(Hn, low, base) {
  p <- nrow(Hn)
  sp <- sparse_upper(Hn, low)
  if (!is.null(sp)) {
    f <- sparse_factor(sp)
    if (is.null(f)) return(NULL)
    U <- if (!is.null(low)) matrix(low$a * sqrt(low$c)) else matrix(0, p, 0)
    return(woodbury_factor(f, U, exact = TRUE))
  }
  if (is.null(low) && !is.null(base)) {
    f <- sparse_factor(base)
    if (is.null(f)) return(NULL)
    L <- low_rank_factor(Hn, base, max_rank = floor(p / 8))
    if (is.null(L)) return(NULL)
    return(woodbury_factor(f, L, exact = FALSE))
  }
  NULL
}

# The upper triangle of the symmetric A - c a a' (`low` = list(c, a), or
# NULL for A itself) as triplets list(i, j, x, p), without the rounding
# that the rank one leaves where it is A's dense part (sparse_upper_cpp());
# NULL when more than `fill` of its entries are not zero.
sparse_upper <- function(A, low = NULL, fill = 0.05) {
  tri <- sparse_upper_cpp(A, if (is.null(low)) numeric() else low$a,
                          if (is.null(low)) 0 else low$c, fill)
  if (is.null(tri)) return(NULL)
  tri$p <- nrow(A)
  tri
}

# Columns `idx` of the symmetric matrix whose upper triangle `tri` holds,
# as a dense p x length(idx) matrix.
triplet_columns <- function(tri, idx) {
  out <- matrix(0, tri$p, length(idx))
  at <- match(tri$j, idx)
  hit <- !is.na(at)
  out[cbind(tri$i[hit], at[hit])] <- tri$x[hit]
  at <- match(tri$i, idx)
  hit <- !is.na(at) & tri$i != tri$j
  out[cbind(tri$j[hit], at[hit])] <- tri$x[hit]
  out
}

# A factor of the sparse symmetric matrix B of triplets `tri`:
# list(solve(b) for a vector or the columns of a matrix, inverse()), NULL
# when B is not positive definite. A few dense rows and columns around a
# diagonal block (a factor's levels, which share no row, against the
# intercept, the numeric columns and the auxiliary parameter) are
# eliminated by their Schur complement in O(p k^2); any other pattern goes
# to CHOLMOD's sparse Cholesky factor.
sparse_factor <- function(tri) {
  p <- tri$p
  off <- tri$i != tri$j
  count <- tabulate(c(tri$i[off], tri$j[off]), p)
  ord <- order(-count)
  rank <- integer(p)
  rank[ord] <- seq_len(p)
  # The fewest columns of most entries that every off-diagonal entry meets.
  k <- if (any(off)) max(pmin(rank[tri$i[off]], rank[tri$j[off]])) else 0L
  if (k > 64L) return(cholmod_factor(tri))
  K <- ord[seq_len(k)]
  S <- setdiff(ord, K)
  d <- numeric(p)
  d[tri$i[!off]] <- tri$x[!off]
  dS <- d[S]
  if (!isTRUE(all(dS > 0))) return(NULL)
  BK <- t(triplet_columns(tri, K)) # k x p
  BKS <- BK[, S, drop = FALSE]
  WS <- t(t(BKS) / dS) # B_KS D_S^{-1}
  Rc <- if (k) safe_chol(BK[, K, drop = FALSE] - tcrossprod(WS, BKS))
  if (k && is.null(Rc)) return(NULL)
  solve <- function(b) {
    b <- as.matrix(b)
    x <- matrix(0, p, ncol(b))
    bS <- b[S, , drop = FALSE]
    if (k) {
      xK <- backsolve(Rc, backsolve(Rc, b[K, , drop = FALSE] - WS %*% bS, transpose = TRUE))
      x[K, ] <- xK
      bS <- bS - crossprod(BKS, xK)
    }
    x[S, ] <- bS / dS
    x
  }
  inverse <- function() {
    V <- matrix(0, p, p)
    V[cbind(S, S)] <- 1 / dS
    if (k) {
      Ci <- chol2inv(Rc)
      CW <- Ci %*% WS
      V[K, K] <- Ci
      V[K, S] <- -CW
      V[S, K] <- -t(CW)
      V[S, S] <- V[S, S] + crossprod(WS, CW)
    }
    V
  }
  list(solve = solve, inverse = inverse)
}

# CHOLMOD's Cholesky factor (in a fill-reducing order) of the sparse
# symmetric matrix of triplets `tri`, as sparse_factor() gives; NULL when
# it is not positive definite (CHOLMOD warns and stops the factor there).
cholmod_factor <- function(tri) {
  A <- Matrix::sparseMatrix(i = tri$i, j = tri$j, x = tri$x, dims = c(tri$p, tri$p),
                            symmetric = TRUE)
  f <- tryCatch(Matrix::Cholesky(A, perm = TRUE, LDL = FALSE),
                warning = function(w) NULL, error = function(e) NULL)
  if (is.null(f)) return(NULL)
  solve <- function(b) as.matrix(Matrix::solve(f, b, system = "A"))
  list(solve = solve, inverse = function() solve(diag(1, tri$p)))
}

# Solves with B + U U' from the factor `f` of B (sparse_factor()), by the
# Woodbury identity: (B + U U')^{-1} b = y - Z (I + U' Z)^{-1} U' y,
# y = B^{-1} b, Z = B^{-1} U (I + U' Z is positive definite with B; NULL
# where rounding or a non-finite entry says otherwise).
woodbury_factor <- function(f, U, exact) {
  k <- ncol(U)
  Z <- if (k) f$solve(U) else U
  M <- if (k) safe_chol(diag(1, k) + crossprod(U, Z))
  if (k && is.null(M)) return(NULL)
  solve <- function(b) {
    y <- drop(f$solve(b))
    if (k) y <- y - drop(Z %*% chol_solve(M, crossprod(U, y)))
    y
  }
  inverse <- if (exact) {
    function() {
      V <- f$inverse()
      if (k) V <- V - Z %*% chol2inv(M) %*% t(Z)
      (V + t(V)) / 2
    }
  } else {
    function() NULL
  }
  list(solve = solve, inverse = inverse, structured = TRUE)
}

# A p x r factor L with G = L L' to within `tol` of G's largest diagonal
# entry in every entry, G = Hn - base, by Cholesky steps with the largest
# remaining diagonal entry as pivot: O(p r^2) work for a G of rank r (the
# Gram matrix of fewer rows than columns), G read a column at a time so
# that no p x p copy is made. NULL when G is not positive semi-definite to
# that tolerance or needs more than `max_rank` columns.
low_rank_factor <- function(Hn, base, max_rank, tol = 1e-10) {
  p <- nrow(Hn)
  G_cols <- function(j) Hn[, j, drop = FALSE] - triplet_columns(base, j)
  on <- base$i == base$j
  d <- diag(Hn)
  d[base$i[on]] <- d[base$i[on]] - base$x[on]
  top <- max(abs(d), 0)
  if (!is.finite(top)) return(NULL)
  L <- matrix(0, p, max_rank)
  r <- 0L
  while (top > 0 && max(d) > tol * top) {
    if (r == max_rank) return(NULL)
    j <- which.max(d)
    col <- drop(G_cols(j))
    if (r) col <- col - drop(L[, seq_len(r), drop = FALSE] %*% L[j, seq_len(r)])
    r <- r + 1L
    L[, r] <- col / sqrt(d[j])
    L[j, r] <- sqrt(d[j])
    d <- d - L[, r]^2
    d[j] <- 0
  }
  L <- L[, seq_len(r), drop = FALSE]
  # Small diagonal entries left do not bound the others unless G is
  # positive semi-definite: every entry is checked, a block of columns at a
  # time.
  for (first in seq(1L, p, by = 256L)) {
    idx <- first:min(p, first + 255L)
    E <- G_cols(idx) - L %*% t(L[idx, , drop = FALSE])
    if (!(max(abs(E)) <= tol * top)) return(NULL)
  }
  L
}

# The advice to add a penalty is given only to a model that has none.
stop_not_concave <- function(where, penalised = FALSE) {
  stop_arg("The Hessian of the log posterior ", where, " is not negative definite, so ",
           "no proposal covariance can be taken from it: the coefficients are not ",
           "identified by the data and the penalty (collinear columns, or a ",
           "coefficient without data and without penalty). Give `mode` and `V`",
           if (penalised) {
             ", or a penalty `S` that reaches every coefficient the data leave free."
           } else {
             ", or add a penalty `S`."
           })
}

# The log posterior loglik(beta) - beta' S beta / (2 scale) of a built-in
# family, and its gradient when asked: list(value, gradient). The compiled
# evaluator is called directly, so the inputs must already be in its form;
# family_loglik()'s argument checks would copy X on every call.
penalised_log_posterior <- function(X, S, beta, y, weights, offset, family, scale, theta,
                                    gradient = FALSE) {
  res <- if (reference_family(family)) {
    sampling_likelihood_cpp(X, beta, y, weights, offset, family, scale, theta_arg(theta),
                            gradient)
  } else {
    extended_loglik(X, beta, y, weights, offset, family, scale, theta, gradient)
  }
  Sb <- drop(S %*% beta)
  res$value <- res$value - sum(beta * Sb) / (2 * scale)
  if (gradient) res$gradient <- res$gradient - Sb / scale
  res
}

# The posterior mode of a built-in-family model and V, the inverse of the
# negative Hessian there. Steps are Newton steps with the observed
# information, the Hessian itself, which makes the convergence quadratic
# near the mode for every family: scoring with the expected information
# converges only linearly where the two differ (the log links of gamma and
# the negative binomial), and not at all where the observed information is
# twice the expected one or more, as for a Gamma(log) model that a strong
# penalty pulls far from its data, where each scoring step overshoots the
# mode by as much as it started from and the search swings about it.
# Where the observed information is not positive definite (it can underflow
# far from the data), the step takes the expected information, which is
# positive wherever the mean is finite. Each step is shortened until it
# gains at least a small fraction of what its own quadratic model promises
# (backtracking under the Armijo condition), which, the log posterior being
# concave in beta, cannot fail except by rounding. The search ends when the
# Newton decrement g' H^{-1} g (twice the gain the quadratic model still
# promises) is below `tol` and the step is short; that last step is taken
# without a check, which brings the mode to rounding precision.
family_mode <- function(X, y, S, weights, offset, family, scale, theta,
                        tol = 1e-10, max_iter = 200L) {
  # Every sum over the rows is exact (R/proposal-search.R), so that the mode is
  # the same double wherever the rows are held and however they are split.
  builtin_family(family)
  ops <- local_mode_ops(X, y, S, weights, offset, family, scale, theta)
  mode_search(ops, ncol(X), S, family, tol, max_iter)
}

# The point beta + t * step for the largest t in 1, 1/2, 1/4, ... at which
# the log posterior gains at least 1e-4 of the linear model's t * decrement
# (the Armijo condition), less the rounding of a sum of n terms (without
# that slack the last steps would stall): list(beta, value), or NULL when
# no t down to 2^-40 does.
armijo_step <- function(log_post, beta, cur, step, decrement) {
  slack <- 1e-12 * (1 + abs(cur$value))
  t <- 1
  for (halving in 0:40) {
    b <- beta + t * step
    trial <- log_post(b, TRUE)
    if (is.finite(trial$value) &&
        trial$value >= cur$value + 1e-4 * t * decrement - slack) {
      return(list(beta = b, value = trial))
    }
    t <- t / 2
  }
  NULL
}

# When the log posterior keeps rising towards a boundary (a binomial model
# whose classes a combination of columns separates, a count model with a
# group of zeros), the search never meets its convergence test, or the
# information underflows, and fitted means reach 0 or 1 to working
# precision. That is no mode, as glm() also warns, and V there would be
# meaningless; this names the reason where the search gave up.
check_finite_mode <- function(family, eta, weights, penalised = FALSE) {
  edge <- builtin_family(family)$edge
  if (!is.null(edge) && edge$reached(eta[weights > 0])) {
    stop_arg("The search for the posterior mode ran to fitted ", edge$what,
             ": the log posterior has no finite mode (for instance a binomial model ",
             "whose classes a combination of columns separates). Give `mode` and `V`",
             if (penalised) ", or a stronger penalty `S`." else ", or add a penalty `S`.")
  }
  invisible(NULL)
}

# The inverse of the negative Hessian of the log posterior at `beta`.
family_covariance <- function(X, beta, y, S, weights, offset, family, scale, theta,
                              where = "at `mode`", penalised = any(S != 0)) {
  builtin_family(family)
  covariance_from_ops(local_mode_ops(X, y, S, weights, offset, family, scale, theta),
                      beta, where, penalised)
}

# The objective that optim() minimises, minus the log posterior
# loglik(beta) - beta' S beta / (2 scale), and its gradient (NULL for
# numerical derivatives), from the bound log-likelihood and gradient
# functions of the coefficients (`grad` may be NULL).
optim_objective <- function(loglik, grad, S, scale) {
  fn <- function(beta) {
    value <- loglik(beta)
    if (identical(value, NA)) return(Inf)
    if (!is.numeric(value) || length(value) != 1L) {
      stop_arg("`loglik` must return a single number; during the search for the mode it ",
               "returned ", describe(value), ".")
    }
    # optim() minimises and treats a non-finite value as a point to step back from.
    value <- value - sum(beta * (S %*% beta)) / (2 * scale)
    if (is.finite(value)) -value else Inf
  }
  gr <- if (!is.null(grad)) {
    function(beta) {
      g <- grad(beta)
      if (!is_num(g) || length(g) != length(beta)) {
        stop_arg("`grad` must return a numeric vector of length ", length(beta),
                 " (the number of coefficients), not ", describe(g), ".")
      }
      drop(S %*% beta) / scale - as.vector(g)
    }
  }
  list(fn = fn, gr = gr)
}

# The mode of a log posterior written in R by BFGS from `init`, and V from
# optimHess() there.
optim_mode <- function(init, obj, maxit = 1000L) {
  if (!is.finite(obj$fn(init))) {
    stop_arg("The log posterior is not finite at `init`, where the search for the mode ",
             "starts; choose another `init`, or give `mode` and `V`.")
  }
  # optim()'s own failures (a non-finite value or difference) are worded for
  # optim's callers; errors from `loglik` itself pass through as they are.
  fit <- tryCatch(
    stats::optim(init, obj$fn, obj$gr, method = "BFGS",
                 control = list(maxit = maxit, reltol = 1e-10)),
    error = function(e) {
      call <- conditionCall(e)
      if (!is.call(call) || !identical(call[[1L]], quote(stats::optim))) stop(e)
      stop_arg("The search for the posterior mode with optim() (BFGS) failed: ",
               conditionMessage(e), ". Give `mode` and `V`, or another `init`.")
    })
  if (fit$convergence != 0L) {
    stop_arg("The search for the posterior mode with optim() (BFGS) did not converge ",
             "(convergence code ", fit$convergence,
             if (fit$convergence == 1L) sprintf(": %d iterations reached", maxit),
             "). Give `mode` and `V`, or another `init`.")
  }
  list(mode = fit$par, V = optim_covariance(fit$par, obj, "at the mode found by optim()"))
}

# The inverse of the Hessian of minus the log posterior, by optimHess().
optim_covariance <- function(beta, obj, where = "at `mode`") {
  H <- stats::optimHess(beta, obj$fn, obj$gr)
  H <- (H + t(H)) / 2
  R <- if (all(is.finite(H))) safe_chol(H)
  if (is.null(R)) stop_not_concave(where)
  chol2inv(R)
}
