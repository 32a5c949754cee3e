# The joint posterior mode of the coefficients and u, the log of the
# sampled auxiliary parameter, and the proposal covariance there, for the
# sampler of mh_glm(). The log posterior is the compiled one; its gradient
# and Hessian are written out here per family.

# The joint log posterior at every column of B, from the compiled evaluator
# the chain uses.
glm_log_posterior <- function(gm, B) {
  glm_log_posterior_cpp(gm$X, gm$y, gm$weights, gm$offset, gm$family, theta_arg(gm$theta),
                        gm$aux, gm$location, gm$precision, gm$aux_rate, B)
}

glm_log_post <- function(gm, par) glm_log_posterior(gm, matrix(par))

# Gradient and Hessian of the joint log posterior at `par` (coefficients,
# then u when an auxiliary parameter is sampled). `expected` replaces the
# coefficients' block by the expected information (positive wherever the
# mean is finite), for steps far from the mode.
glm_derivatives <- function(gm, par, expected = FALSE) {
  X <- gm$X
  p <- ncol(X)
  has_aux <- gm$aux != "none"
  beta <- par[seq_len(p)]
  u <- if (has_aux) par[p + 1L] else NA_real_
  w <- gm$weights
  y <- gm$y
  eta <- drop(X %*% beta) + gm$offset
  W <- sum(w)
  rec <- builtin_family(gm$family)
  # The coefficients' score and information are the family's with the
  # sampled parameter in place of the fixed one: the precision 1 / scale
  # multiplies those of the gaussian and the gamma, theta enters the
  # negative binomial's.
  th <- if (gm$aux == "reciprocal_dispersion") exp(u) else gm$theta
  prec <- switch(gm$aux, sigma = exp(-2 * u), shape = exp(u), 1)
  info <- prec * rec$information(eta, y, th)[[if (expected) "expected" else "observed"]]
  s <- prec * rec$score(eta, y, th)
  g_u <- H_uu <- 0
  xu <- NULL
  switch(gm$aux,
    sigma = {
      r2 <- sum(w * (y - eta)^2)
      g_u <- -W + prec * r2
      H_uu <- -2 * prec * r2
      xu <- -2 * s
    },
    shape = {
      k <- prec
      G <- sum(w * (eta + y * exp(-eta)))
      g_u <- k * (W * (u + 1 - digamma(k)) + sum(w * log(y)) - G)
      H_uu <- g_u + k * W * (1 - k * trigamma(k))
      xu <- s
    },
    reciprocal_dispersion = {
      mu <- exp(eta)
      d1 <- digamma(y + th) - digamma(th) + log(th) + 1 - log(th + mu) - (th + y) / (th + mu)
      d2 <- trigamma(y + th) - trigamma(th) + 1 / th - 1 / (th + mu) - (mu - y) / (th + mu)^2
      g_u <- th * sum(w * d1)
      H_uu <- th^2 * sum(w * d2) + g_u
      xu <- th * (y - mu) * mu / (th + mu)^2
    })
  g <- drop(crossprod(X, w * s))
  H <- -penalised_information(X, w * info, matrix(0, p, p), 1)
  if (length(gm$location)) {
    g <- g - drop(gm$precision %*% (beta - gm$location))
    H <- H - gm$precision
  }
  if (!has_aux) return(list(gradient = g, hessian = H))
  # the prior of the auxiliary parameter and the Jacobian of u = log a
  g_u <- g_u + 1 - gm$aux_rate * exp(u)
  H_uu <- H_uu - gm$aux_rate * exp(u)
  H_bu <- drop(crossprod(X, w * xu))
  list(gradient = c(g, g_u), hessian = rbind(cbind(H, H_bu), c(H_bu, H_uu)))
}

# A starting point: the coefficients of glm() on the same data (the
# poisson fit for the negative binomial) and a moment estimate of the
# auxiliary parameter.
glm_start <- function(gm) {
  X <- gm$X
  p <- ncol(X)
  fam <- builtin_family(gm$family)$start_object(gm$theta)
  fit <- tryCatch(suppressWarnings(stats::glm.fit(X, gm$y, gm$weights, offset = gm$offset,
                                                   family = fam)),
                  error = function(e) NULL)
  beta <- if (!is.null(fit) && all(is.finite(fit$coefficients))) fit$coefficients else {
    rep(0, p)
  }
  beta <- unname(beta)
  if (gm$aux == "none") return(beta)
  mu <- fam$linkinv(drop(X %*% beta) + gm$offset)
  w <- gm$weights
  live <- w > 0
  dof <- max(1, sum(w) - p)
  a <- switch(gm$aux,
    sigma = sqrt(sum(w * (gm$y - mu)^2) / dof),
    shape = 1 / (sum(w * ((gm$y - mu) / mu)^2) / dof),
    reciprocal_dispersion = {
      excess <- sum(w[live] * ((gm$y - mu)^2 - mu)[live]) / sum(w[live] * mu[live]^2)
      if (is.finite(excess) && excess > 0) 1 / excess else 100
    })
  if (!is.finite(a) || a <= 0) a <- 1
  c(beta, log(a))
}

# Newton steps with the observed Hessian where it is negative definite and
# with the expected information otherwise, halved until the log posterior
# does not fall; the search ends when the Newton decrement is tiny and the
# step short. V is the inverse of the negative observed Hessian at the mode.
glm_mode <- function(gm, start = glm_start(gm), tol = 1e-10, max_iter = 200L) {
  par <- start
  cur <- glm_log_post(gm, par)
  if (!is.finite(cur)) {
    par[seq_len(ncol(gm$X))] <- 0
    cur <- glm_log_post(gm, par)
  }
  if (!is.finite(cur)) {
    stop_arg("The search for the posterior mode found no starting point at which the ",
             "log posterior is finite; give `mode` and `V`.")
  }
  converged <- FALSE
  for (iter in seq_len(max_iter)) {
    d <- glm_derivatives(gm, par)
    R <- safe_chol(-d$hessian)
    if (is.null(R)) {
      d2 <- glm_derivatives(gm, par, expected = TRUE)
      H <- -d2$hessian
      if (gm$aux != "none") {
        k <- length(par)
        H[k, -k] <- H[-k, k] <- 0
        H[k, k] <- max(abs(H[k, k]), 1)
      }
      R <- safe_chol(H)
      if (is.null(R)) {
        refuse_separation(gm)
        stop_not_concave("during the search for its mode")
      }
    }
    step <- chol_solve(R, d$gradient)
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
      trial <- glm_log_post(gm, par + step)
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
  list(mode = par, V = glm_covariance(gm, par, "at its mode"))
}

glm_covariance <- function(gm, par, where = "at `mode`") {
  H <- glm_derivatives(gm, par)$hessian
  R <- if (all(is.finite(H))) safe_chol(-(H + t(H)) / 2)
  if (is.null(R)) stop_not_concave(where)
  chol2inv(R)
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
  flat <- !length(gm$location)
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
