# The joint posterior mode of the coefficients and u, the log of the
# sampled auxiliary parameter, and the proposal covariance there, for the
# sampler of mh_glm(). The log posterior is the compiled one; its gradient
# and Hessian are written out here per family.

# The joint log posterior at every column of B, from the compiled evaluator
# the chain uses, its passes on `threads` threads (the same values for any
# number). A model made by glm_model() brings the observation totals of its
# run; any other list has them formed here.
glm_log_posterior <- function(gm, B, threads = 1L) {
  totals <- gm$totals
  if (is.null(totals)) totals <- glm_totals(gm)
  glm_log_posterior_cpp(gm$X, gm$y, gm$weights, gm$offset, gm$family, theta_arg(gm$theta),
                        gm$aux, gm$location, gm$precision, glm_prior_arg(gm), totals, B,
                        as.integer(threads))
}

# The observation totals that the terms of the auxiliary parameter need
# (the weight sum, the weighted sums of y and log y, the weight of each
# distinct response), formed once per run: the segments take them as they
# are. Their exact sums make them the same doubles however the rows are
# split over nodes (`parts`: the nodes' glm_totals_states_cpp()).
glm_totals <- function(gm, parts = list(glm_totals_states_cpp(gm$y, gm$weights, gm$aux))) {
  glm_totals_cpp(parts)
}

# The compiled sampler's glm model: the data, the family and its sampled
# parameter, the priors, and the run's totals.
glm_model <- function(X, y, weights, offset, family, theta, aux, location, precision,
                      aux_rate, prior_terms = NULL) {
  gm <- list(X = X, y = y, weights = weights, offset = offset, family = family,
             theta = theta, aux = aux, location = location, precision = precision,
             aux_rate = aux_rate)
  gm$prior_terms <- prior_terms
  gm$totals <- glm_totals(gm)
  gm
}

# The compiled posterior's argument for the priors beyond the normal one on
# the coefficients: the exponential rate of the auxiliary parameter alone,
# or every other prior packed (pack_prior_terms()).
glm_prior_arg <- function(gm) if (is.null(gm$prior_terms)) gm$aux_rate else gm$prior_terms

glm_log_post <- function(gm, par) glm_log_posterior(gm, matrix(par))

# One set of rows' part of the joint derivatives at `par` (coefficients,
# then u when an auxiliary parameter is sampled), as exact partial sums
# (see mode_piece()): "derivatives" gives the states of the coefficients'
# score X' w s, of X' diag(w info) X (the information `kind`, "observed" or
# "expected") and of X' w xu, the mixed derivatives with u, and the sums
# of the terms in u alone; "moments" the weighted squared residual of the
# fitted means at the coefficients, for a starting value of the auxiliary
# parameter. `gm` gives the family, its sampled parameter and a fixed
# theta. Every product of a row is formed the same wherever the row lies,
# so the merged values do not depend on how the rows are split. With
# `whole` TRUE the rows are all there are, and X' diag(w info) X comes
# rounded instead, as the p x p matrix `G_rounded`.
glm_piece <- function(d, gm, what, par, kind, whole = FALSE) {
  X <- d$X
  p <- ncol(X)
  has_aux <- gm$aux != "none"
  beta <- par[seq_len(p)]
  u <- if (has_aux) par[p + 1L] else NA_real_
  w <- d$weights
  y <- d$y
  eta <- exact_rows_product_cpp(X, beta) + d$offset
  rec <- builtin_family(gm$family)
  a <- rec$aux
  column_sums <- function(cols) {
    exact_cross_states_cpp(do.call(cbind, cols), rep(1, length(y)), NULL)
  }
  if (what == "moments") {
    mu <- rec$linkinv(eta)
    return(list(sums = column_sums(list(w * a$residual(y, mu)^2))))
  }
  # The coefficients' score and information are the family's with the
  # sampled parameter in place of the fixed one: the precision 1 / scale
  # multiplies those of a scale, theta enters the family's terms.
  th <- if (has_aux && !is.null(a$size)) a$size(u) else gm$theta
  prec <- if (has_aux) a$precision(u) else 1
  info <- prec * rec$information(eta, y, th)[[kind]]
  s <- prec * rec$score(eta, y, th)
  out <- list(g = exact_cross_states_cpp(X, w * s, NULL))
  if (whole) out$G_rounded <- exact_gram_cpp(X, w * info) else {
    out$G <- exact_cross_states_cpp(X, NULL, w * info)
  }
  if (!has_aux) return(out)
  tm <- a$terms(y, eta, th, s)
  out$sums <- column_sums(lapply(tm$sums, function(v) w * v))
  xu <- tm$xu
  out$Hbu <- exact_cross_states_cpp(X, w * xu, NULL)
  out
}

# The pieces of the rows held in this process, as one part, whose
# information comes rounded already.
local_glm_pieces <- function(gm) {
  d <- list(X = gm$X, y = gm$y, weights = gm$weights, offset = gm$offset)
  function(what, par, kind) list(glm_piece(d, gm, what, par, kind, whole = TRUE))
}

# What the search for the mode reads, over `pieces(what, par, kind)` (a list
# of glm_piece() results, one per set of rows) and `log_post(B)`, the joint
# log posterior at the columns of B: the same doubles wherever the rows are.
glm_ops <- function(gm, pieces = local_glm_pieces(gm),
                    log_post = function(B) glm_log_posterior(gm, B)) {
  list(pieces = pieces, log_post_batch = log_post, log_post = function(par) log_post(matrix(par)))
}

# Gradient and Hessian of the joint log posterior at `par` (coefficients,
# then u when an auxiliary parameter is sampled). `expected` replaces the
# coefficients' block by the expected information (positive wherever the
# mean is finite), for steps far from the mode.
glm_derivatives <- function(gm, par, expected = FALSE, ops = glm_ops(gm),
                            prior_expected = FALSE) {
  p <- length(par) - (gm$aux != "none")
  has_aux <- gm$aux != "none"
  beta <- par[seq_len(p)]
  u <- if (has_aux) par[p + 1L] else NA_real_
  totals <- gm$totals
  if (is.null(totals)) totals <- glm_totals(gm)
  W <- totals[[1L]]
  parts <- ops$pieces("derivatives", par, if (expected) "expected" else "observed")
  merged <- function(name, count) merge_states_cpp(lapply(parts, `[[`, name), count)
  g <- merged("g", p)
  # One part over all the rows has its information as the rounded p x p
  # matrix already (exact_gram_cpp()), the same doubles as its states give.
  G <- if (length(parts) == 1L && !is.null(parts[[1L]]$G_rounded)) parts[[1L]]$G_rounded else {
    upper_to_symmetric(merged("G", p * (p + 1) / 2), p)
  }
  # -(G + P) is (-G) - P to the bit, with one p x p temporary fewer.
  if (length(gm$location)) {
    g <- g - drop(gm$precision %*% (beta - gm$location))
    H <- -(G + gm$precision)
  } else {
    H <- -G
  }
  pt <- if (!is.null(gm$prior_terms)) unpack_prior_terms(gm$prior_terms)
  if (!is.null(pt) && length(pt$kind)) {
    dp <- prior_terms_derivatives(pt, beta, expected || prior_expected)
    g <- g + dp$gradient
    H <- H + dp$hessian
  }
  if (!has_aux) return(list(gradient = g, hessian = H))
  a <- builtin_family(gm$family)$aux
  du <- a$derivatives(merged("sums", a$columns), u, W, totals)
  g_u <- du$g_u
  H_uu <- du$H_uu
  # the prior of the auxiliary parameter and the Jacobian of u = log a
  if (is.null(pt)) {
    g_u <- g_u + 1 - gm$aux_rate * exp(u)
    H_uu <- H_uu - gm$aux_rate * exp(u)
  } else {
    da <- aux_prior_derivatives(pt$aux, u)
    g_u <- g_u + 1 + da$g
    H_uu <- H_uu + da$h
  }
  H_bu <- merged("Hbu", p)
  list(gradient = c(g, g_u), hessian = rbind(cbind(H, H_bu), c(H_bu, H_uu)))
}

# A starting point: the coefficients of glm() on the same data (the
# poisson fit for the negative binomial) and a moment estimate of the
# auxiliary parameter. glm()'s fit takes a QR of the dense model matrix at
# every step, unblocked, 2 n p^2 operations: for models beyond `max_work`
# (n p^2) of them, a factor of thousands of levels say, where that takes
# minutes, a few steps of the same reweighted least squares go through the
# normal equations instead (a symmetric rank-k update and a Cholesky
# factor, as each step of the mode search takes), and the Newton steps of
# the search do the rest.
glm_start <- function(gm, max_work = 2^29) {
  X <- gm$X
  p <- ncol(X)
  ar <- builtin_family(gm$family)$aux
  if (gm$aux != "none" && !is.null(ar$scale)) {
    flat <- matrix(0, p, p)
    ops <- local_mode_ops(X, gm$y, flat, gm$weights, gm$offset, gm$family, 1, NULL)
    return(glm_exact_start(gm, interior_start(gm, unit_scale_mle(ops, p, gm$family))))
  }
  fam <- builtin_family(gm$family)$start_object(gm$theta)
  fit <- if (as.double(nrow(X)) * p * p <= max_work) {
    quick <- tryCatch(suppressWarnings(irls_coefficients(X, gm$y, gm$weights, gm$offset, fam)),
                      error = function(e) NULL)
    if (!is.null(quick)) list(coefficients = quick) else {
      tryCatch(suppressWarnings(stats::glm.fit(X, gm$y, gm$weights, offset = gm$offset,
                                               family = fam)),
               error = function(e) NULL)
    }
  } else {
    list(coefficients = normal_equations_start(X, gm$y, gm$weights, gm$offset, fam))
  }
  beta <- if (!is.null(fit) && all(is.finite(fit$coefficients))) fit$coefficients else {
    rep(0, p)
  }
  beta <- unname(beta)
  if (gm$aux == "none") return(interior_start(gm, beta))
  mu <- fam$linkinv(drop(X %*% beta) + gm$offset)
  w <- gm$weights
  dof <- max(1, sum(w) - p)
  a <- ar$moment_start(gm$y, mu, w, dof)
  if (!is.finite(a) || a <= 0) a <- 1
  c(beta, log(a))
}

# The coefficients of stats::glm.fit(X, y, weights, offset = offset,
# family = fam) with its default controls, the same doubles, by the same
# steps: the family's starting means, then reweighted least squares through
# the same QR (lm.fit(), at glm.fit()'s tolerance) until the relative change
# of the deviance is below 1e-8. glm.fit() goes on to the residuals, the
# null deviance, the AIC and the rest of a fit, which here would take as
# long as the steps themselves. NULL wherever glm.fit() would leave its
# plain path (rows without weight or information, a column found
# collinear, a step that halves, no convergence in 25 steps), for glm.fit()
# itself to take over.
irls_coefficients <- function(X, y, weights, offset, fam, max_steps = 25L, epsilon = 1e-8) {
  start_env <- list2env(list(y = y, weights = weights, nobs = NROW(y), family = fam,
                             etastart = NULL, start = NULL, mustart = NULL, n = NULL),
                        parent = environment(stats::glm.fit))
  eval(fam$initialize, start_env)
  if (!is.null(start_env$etastart) || is.null(start_env$mustart)) return(NULL)
  y <- start_env$y
  weights <- start_env$weights
  valid <- function(eta, mu) {
    (is.null(fam$validmu) || fam$validmu(mu)) && (is.null(fam$valideta) || fam$valideta(eta))
  }
  eta <- fam$linkfun(start_env$mustart)
  mu <- fam$linkinv(eta)
  if (!valid(eta, mu) || !all(weights > 0)) return(NULL)
  devold <- sum(fam$dev.resids(y, mu, weights))
  for (step in seq_len(max_steps)) {
    varmu <- fam$variance(mu)
    mu_eta <- fam$mu.eta(eta)
    if (anyNA(varmu) || any(varmu == 0) || anyNA(mu_eta) || any(mu_eta == 0)) return(NULL)
    z <- (eta - offset) + (y - mu) / mu_eta
    w <- sqrt((weights * mu_eta^2) / fam$variance(mu))
    fit <- stats::lm.fit(X * w, z * w, tol = min(1e-07, epsilon / 1000))
    if (fit$rank < ncol(X) || !all(is.finite(fit$coefficients))) return(NULL)
    beta <- unname(fit$coefficients)
    eta <- drop(X %*% beta)
    mu <- fam$linkinv(eta <- eta + offset)
    dev <- sum(fam$dev.resids(y, mu, weights))
    if (!is.finite(dev) || !valid(eta, mu)) return(NULL)
    if (abs(dev - devold) / (abs(dev) + 0.1) < epsilon) return(beta)
    devold <- dev
  }
  NULL
}

# Iteratively reweighted least squares from the family's own starting
# means (its `initialize`, as glm.fit() evaluates it), each step solving
# the weighted normal equations with a ridge of 1e-10 of each diagonal
# entry (1 where that is 0: a column without data, whose coefficient
# stays 0), which only collinear columns need: one step is the
# least-squares fit of the gaussian, three bring the others near enough
# for the search. The zero vector when a step fails.
normal_equations_start <- function(X, y, weights, offset, fam, steps = NULL) {
  p <- ncol(X)
  start_env <- list2env(list(y = y, weights = weights, nobs = NROW(y), family = fam,
                             etastart = NULL, start = NULL, mustart = NULL, n = NULL),
                        parent = environment(stats::glm.fit))
  ok <- tryCatch({
    suppressWarnings(eval(fam$initialize, start_env))
    TRUE
  }, error = function(e) FALSE)
  if (!ok) return(rep(0, p))
  y <- start_env$y
  mu <- start_env$mustart
  eta <- fam$linkfun(mu)
  # With the identity link one step solves the least squares exactly.
  if (is.null(steps)) steps <- if (identical(fam$link, "identity")) 1L else 3L
  nz <- sparse_pattern(X)
  beta <- rep(0, p)
  for (step in seq_len(steps)) {
    d <- fam$mu.eta(eta)
    w <- weights * d^2 / fam$variance(mu)
    z <- eta - offset + (y - mu) / d
    if (!all(is.finite(w)) || !all(is.finite(z[weights > 0]))) break
    z[weights == 0] <- 0
    H <- if (!is.null(nz)) sparse_information(nz, w, p) else {
      penalised_information(X, w, matrix(0, p, p), 1)
    }
    ridge <- 1e-10 * diag(H)
    ridge[!(ridge > 0)] <- 1
    diag(H) <- diag(H) + ridge
    f <- newton_factor(H)
    if (is.null(f)) break
    b <- f$solve(drop(crossprod(X, w * z)))
    if (!all(is.finite(b))) break
    beta <- b
    eta <- drop(X %*% beta) + offset
    mu <- fam$linkinv(eta)
  }
  beta
}

# The non-zero entries of a model matrix with few of them per row (the
# dummy columns of factors) and the pairs of them that share a row, for
# X' diag(w) X in time of the pairs instead of n p^2; NULL when the pairs
# would be more than a tenth of the dense product's work.
sparse_pattern <- function(X) {
  n <- nrow(X)
  p <- ncol(X)
  at <- which(X != 0)
  if (length(at) > n * p / 10) return(NULL)
  row <- (at - 1L) %% n + 1L
  col <- (at - 1L) %/% n + 1L
  ord <- order(row, col)
  row <- row[ord]
  col <- col[ord]
  per_row <- tabulate(row, n)
  pairs <- sum(as.double(per_row)^2)
  if (pairs > as.double(n) * p * p / 10) return(NULL)
  first <- cumsum(c(0L, per_row))[row] # entries before this one's row
  left <- rep(seq_along(row), times = per_row[row])
  right <- first[left] + sequence(per_row[row])
  list(x = X[at[ord]], row = row, left = left, right = right,
       cell = (col[left] - 1) * p + col[right])
}

# X' diag(w) X from sparse_pattern(X), summed over the pairs of each cell.
sparse_information <- function(nz, w, p) {
  terms <- nz$x[nz$left] * nz$x[nz$right] * w[nz$row[nz$left]]
  sums <- rowsum(terms, nz$cell, reorder = FALSE)
  H <- matrix(0, p, p)
  H[as.numeric(rownames(sums))] <- sums[, 1L]
  H
}

# Newton steps with the observed Hessian where it is negative definite and
# with the expected information otherwise, halved until the log posterior
# does not fall; the search ends when the Newton decrement is tiny and the
# step short. V is the inverse of the negative observed Hessian at the mode.
glm_mode <- function(gm, start = glm_start(gm), tol = 1e-10, max_iter = 200L,
                     ops = glm_ops(gm)) {
  par <- start
  p <- length(par) - (gm$aux != "none")
  cur <- ops$log_post(par)
  if (!is.finite(cur)) {
    par[seq_len(p)] <- 0
    cur <- ops$log_post(par)
  }
  if (!is.finite(cur)) {
    stop_arg("The search for the posterior mode found no starting point at which the ",
             "log posterior is finite; give `mode` and `V`.")
  }
  converged <- FALSE
  low <- prior_low_rank(gm)
  for (iter in seq_len(max_iter)) {
    d <- glm_derivatives(gm, par, ops = ops)
    f <- newton_factor(-d$hessian, low)
    if (is.null(f)) {
      d2 <- glm_derivatives(gm, par, expected = TRUE, ops = ops)
      H <- -d2$hessian
      if (gm$aux != "none") {
        k <- length(par)
        H[k, -k] <- H[-k, k] <- 0
        H[k, k] <- max(abs(H[k, k]), 1)
      }
      f <- newton_factor(H, low)
      if (is.null(f)) {
        refuse_separation(gm)
        stop_not_concave("during the search for its mode")
      }
    }
    step <- f$solve(d$gradient)
    decrement <- sum(step * d$gradient)
    if (!is.finite(decrement)) break
    if (decrement < tol && max(abs(step)) <= 1e-6 * max(1, abs(par))) {
      par <- par + step
      converged <- TRUE
      break
    }
    # A step of the log of the auxiliary parameter by more than a few units
    # is never needed and can overflow its exponential.
    if (gm$aux != "none") step <- step / max(1, abs(step[length(step)]) / 3)
    slack <- 1e-12 * (1 + abs(cur))
    for (halving in 0:40) {
      trial <- ops$log_post(par + step)
      if (is.finite(trial) && trial >= cur - slack) break
      step <- step / 2
    }
    if (!is.finite(trial) || trial < cur - slack) break
    par <- par + step
    cur <- trial
  }
  if (!converged || !all(is.finite(par))) {
    refuse_separation(gm)
    stop_arg("The search for the posterior mode did not converge",
             if (!converged && iter == max_iter) sprintf(" in %d iterations", max_iter),
             "; the model may have no finite mode (a binomial model whose classes a ",
             "combination of columns separates, or a flat prior on an auxiliary ",
             "parameter that the data do not bound). Give `mode` and `V`, or use ",
             "proper priors.")
  }
  list(mode = par, V = glm_covariance(gm, par, "at its mode", ops))
}

glm_covariance <- function(gm, par, where = "at `mode`", ops = glm_ops(gm)) {
  low <- prior_low_rank(gm)
  H <- glm_derivatives(gm, par, ops = ops)$hessian
  f <- if (all(is.finite(H))) newton_factor(-(H + t(H)) / 2, low)
  # A t prior is not log-concave beyond sqrt(df) scales from its centre; the
  # proposal then takes its Fisher information in place of its curvature.
  if (is.null(f) && !is.null(gm$prior_terms)) {
    H <- glm_derivatives(gm, par, ops = ops, prior_expected = TRUE)$hessian
    f <- if (all(is.finite(H))) newton_factor(-(H + t(H)) / 2, low)
  }
  if (is.null(f)) stop_not_concave(where)
  f$inverse()
}

# The dense rank-one part of the prior precision of a wide model, for
# newton_factor(): the normal prior on the intercept of the centred model
# puts c a a' into it, a = (1, the slopes' column means), which couples
# every slope with every other. Found as the column with the most
# non-zero entries, when more than half of them are (a = that column over
# its diagonal entry c), padded with a zero for the auxiliary parameter.
# NULL for a narrow model or a precision without such a column.
prior_low_rank <- function(gm) {
  P <- gm$precision
  p <- NROW(P)
  if (!length(P) || p + (gm$aux != "none") < wide_p) return(NULL)
  filled <- colSums(P != 0)
  i <- which.max(filled)
  c <- P[i, i]
  if (filled[i] <= p / 2 || !is.finite(c) || !(c > 0)) return(NULL)
  a <- P[, i] / c
  if (!all(is.finite(a))) return(NULL)
  list(c = c, a = c(a, if (gm$aux != "none") 0))
}

# The start of the search for a sampled scale (sigma or the shape), from
# exact sums only, so that it is the same whether the rows are here or on
# the nodes of a cluster: the coefficients' maximum likelihood at unit
# scale, `beta` (unit_scale_mle()), and a moment estimate of the auxiliary
# parameter there.
glm_exact_start <- function(gm, beta, ops = glm_ops(gm)) {
  totals <- gm$totals
  if (is.null(totals)) totals <- glm_totals(gm)
  parts <- ops$pieces("moments", beta, NULL)
  r2 <- merge_states_cpp(lapply(parts, `[[`, "sums"), 1L)
  dof <- max(1, totals[[1L]] - length(beta))
  a <- builtin_family(gm$family)$aux$from_moment(r2, dof)
  if (!is.finite(a) || a <= 0) a <- 1
  c(beta, log(a))
}

# The coefficients' maximum likelihood at unit scale from mode_search()
# over `mode_ops` (exact sums; local_mode_ops() or the nodes'), or zeros
# where the search finds none, as for glm.fit() without a finite fit.
unit_scale_mle <- function(mode_ops, p, family) {
  tryCatch(mode_search(mode_ops, p, matrix(0, p, p), family, covariance = FALSE)$mode,
           error = function(e) rep(0, p))
}

# The symmetric p x p matrix from the rounded sums of its upper triangle,
# column by column.
upper_to_symmetric <- function(v, p) {
  G <- matrix(0, p, p)
  G[upper.tri(G, diag = TRUE)] <- v
  G[lower.tri(G)] <- t(G)[lower.tri(G)]
  G
}

# A binomial model whose classes a combination of its columns separates has
# a likelihood that keeps growing along that combination; with flat priors
# on it the posterior has no mode and is improper. That is told apart from
# collinear columns (which glm() also cannot fit) by a model matrix of full
# rank whose glm() fit drives the probabilities of the separated
# observations to 0 or 1.
refuse_separation <- function(gm) {
  if (!builtin_family(gm$family)$trials) return(invisible())
  X <- gm$X
  live <- gm$weights > 0
  if (qr(X[live, , drop = FALSE])$rank < ncol(X)) return(invisible())
  fit <- tryCatch(suppressWarnings(stats::glm.fit(X, gm$y, gm$weights, offset = gm$offset,
                                                   family = stats::binomial(),
                                                   control = list(maxit = 100L,
                                                                  epsilon = 1e-10,
                                                                  trace = FALSE))),
                  error = function(e) NULL)
  if (is.null(fit)) return(invisible())
  mu <- fit$fitted.values[live]
  y <- gm$y[live]
  edge <- (mu < 1e-8 & y == 0) | (mu > 1 - 1e-8 & y == 1)
  if (!any(edge)) return(invisible())
  # The coefficients that the separation drives off: those glm() left far
  # from the rest.
  b <- fit$coefficients
  far <- names(b)[is.finite(b) & abs(b) > 10 * max(1, stats::median(abs(b)))]
  flat <- !length(gm$location) && is.null(gm$prior_terms)
  stop_arg("The binomial model's outcomes are separated: a combination of its columns",
           if (length(far)) paste0(" (", paste0("`", far, "`", collapse = ", "), ")"),
           " predicts ", sum(edge), " of its observations exactly, so the likelihood has ",
           "no maximum", if (flat) {
             " and, with flat priors, the posterior has no mode and is improper"
           } else {
             " and the priors do not bound the coefficients it drives off"
           }, ". Use proper priors on the coefficients (such as the default normal() ",
           "priors), or remove or merge the terms that separate the outcomes.")
}
