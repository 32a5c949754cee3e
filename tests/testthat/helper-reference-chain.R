# A plain-R version of the compiled Metropolis-Hastings chain, used to pin the
# compiled samplers down draw by draw. It reads like the algorithm:
#
#   every iteration
#     t step:   z ~ p x rnorm(1); c ~ rchisq(1, df); u ~ runif(1)
#               proposal = beta_mode + R'z / sqrt(c / df)
#               accept when log(u) < ((lp(prop) - lp(cur)) + lq(cur)) - lq(prop)
#               and lp(prop) is finite (lq is the t proposal's log kernel)
#     walk step (only when rw_scale is finite and > 0):
#               z ~ p x rnorm(1); u ~ runif(1)
#               proposal = current + sqrt(rw_scale) R'z
#               accept when log(u) < lp(prop) - lp(cur) and lp(prop) is finite
#     after the burn-in: count acceptances, store every thin-th state
#
# The arithmetic follows the compiled code's order (sums from 0 over
# ascending indices, one accumulator), so values agree to the last bit or
# close to it, and so do the accept/reject decisions.

# Sum of x in index order with one double accumulator (sum() would use
# extended precision and round differently).
ordered_sum <- function(x) Reduce(`+`, x, 0)

# M %*% v accumulated column by column, the order of the reference BLAS.
ordered_matvec <- function(M, v) {
  out <- numeric(nrow(M))
  for (j in seq_len(ncol(M))) out <- out + M[, j] * v[j]
  out
}

# The weighted log-likelihood of a built-in family, each term divided by
# scale; -Inf when the sum is not finite. Zero-weight observations are skipped.
reference_log_likelihood <- function(X, y, weights, offset, family, scale, theta) {
  softplus <- function(u) pmax(u, 0) + log1p(exp(-abs(u)))
  term <- switch(family,
    gaussian = function(y, e) (-(y - e) * (y - e)) / (2 * scale),
    poisson = function(y, e) (y * e - exp(e)) / scale,
    binomial = function(y, e) (y * e - softplus(e)) / scale,
    gamma = function(y, e) (-(y * exp(-e)) - e) / scale,
    nb = function(y, e) (y * e - softplus(e - log(theta)) * (theta + y)) / scale,
    stop("Unsupported sampling likelihood.")
  )
  used <- which(is.na(weights) | weights != 0)
  function(beta) {
    e <- ordered_matvec(X, beta) + offset
    ll <- ordered_sum(term(y[used], e[used]) * weights[used])
    if (is.finite(ll)) ll else -Inf
  }
}

# lp(beta) = loglik(beta) - beta'S beta / (2 scale), or -Inf when not finite.
reference_penalized <- function(loglik, S, scale) {
  function(beta) {
    q <- ordered_sum(ordered_matvec(S, beta) * beta)
    lp <- loglik(beta) - q / (2 * scale)
    if (is.finite(lp)) lp else -Inf
  }
}

# Log posterior of the built-in sampler.
reference_log_posterior <- function(X, S, y, weights, offset, family, scale, theta) {
  reference_penalized(reference_log_likelihood(X, y, weights, offset, family, scale, theta),
                      S, scale)
}

# Log posterior of the callback sampler: the R function's value (a single
# number) minus the penalty; scale divides the penalty only.
reference_callback_log_posterior <- function(S, scale, loglik_fn) {
  reference_penalized(function(beta) as.double(loglik_fn(beta)), S, scale)
}

# Runs the chain. log_posterior is called exactly where the compiled sampler
# calls its evaluator: once with beta_start, then once per proposal, before
# that proposal's uniform is drawn. A closure whose function draws random
# numbers therefore takes them from the same point of the stream.
reference_chain <- function(log_posterior, beta_mode, R, beta_start, n_draws, burnin, thin,
                            df, rw_scale) {
  p <- length(beta_mode)
  beta_mode <- as.numeric(beta_mode)
  U <- R
  U[lower.tri(U)] <- 0  # only the upper triangle is read

  # factor * R'z: all p normals first, then each sum over ascending k.
  scaled_gaussian <- function(factor) {
    z <- rnorm(p)
    out <- numeric(p)
    for (k in seq_len(p)) out <- out + U[k, ] * z[k]
    out * factor
  }
  # Log kernel of the multivariate t, by forward substitution R'u = x - mu.
  log_kernel <- function(x) {
    cc <- x - beta_mode
    u <- numeric(p)
    for (i in seq_len(p)) {
      u[i] <- cc[i] / U[i, i]
      later <- seq_len(p) > i
      cc[later] <- cc[later] - u[i] * U[i, later]
    }
    (p + df) * (-0.5) * log1p(ordered_sum(u * u) / df)
  }

  current <- beta_start
  lp_current <- log_posterior(current)
  if (!is.finite(lp_current)) stop("Non-finite posterior at the initial coefficients.")
  current <- as.numeric(current)
  lq_current <- log_kernel(current)
  rw_enabled <- is.finite(rw_scale) && rw_scale > 0

  bs <- matrix(0, n_draws, p)
  t_accepts <- 0
  rw_accepts <- 0
  stored <- 0
  for (it in seq_len(burnin + n_draws * thin)) {
    counted <- it > burnin

    direction <- scaled_gaussian(1)
    w <- sqrt(rchisq(1, df) / df)
    proposal <- beta_mode + direction / w
    lp_proposal <- log_posterior(proposal)
    lq_proposal <- log_kernel(proposal)
    log_u <- log(runif(1))
    ratio <- ((lp_proposal - lp_current) + lq_current) - lq_proposal
    if (isTRUE(log_u < ratio) && is.finite(lp_proposal)) {
      current <- proposal
      lp_current <- lp_proposal
      lq_current <- lq_proposal
      if (counted) t_accepts <- t_accepts + 1
    }

    if (rw_enabled) {
      proposal <- current + scaled_gaussian(sqrt(rw_scale))
      lp_proposal <- log_posterior(proposal)
      log_u <- log(runif(1))
      if (isTRUE(log_u < lp_proposal - lp_current) && is.finite(lp_proposal)) {
        current <- proposal
        lp_current <- lp_proposal
        lq_current <- log_kernel(current)
        if (counted) rw_accepts <- rw_accepts + 1
      }
    }

    if (counted && (it - burnin - 1) %% thin == 0) {
      stored <- stored + 1
      bs[stored, ] <- current
    }
  }

  list(bs = bs,
       accept = t_accepts / (n_draws * thin),
       rw.accept = if (rw_enabled) rw_accepts / (n_draws * thin) else NA_real_)
}
