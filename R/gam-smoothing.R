# mh_gam(smoothing = "sampled"): the fit's penalties as blocks with their
# smoothing parameters, the priors, and the joint proposal found from the
# Laplace approximation of the smoothing parameters' marginal posterior.

#' Priors of the smoothing parameters and the scale of a sampled GAM
#'
#' `smoothing_prior()` sets the priors that `mh_gam(smoothing = "sampled")`
#' puts on the log smoothing parameters \eqn{\rho_j = \log\lambda_j}{rho_j =
#' log(lambda_j)} and, for gaussian and Gamma fits, on the scale
#' \eqn{\phi}{phi}.
#'
#' With `type = "sd"` (the default) the prior is stated on the standard
#' deviation of each smooth's penalised part over the rows of the data, on
#' the scale of the linear predictor: under the Gaussian prior of the
#' coefficients, \eqn{N(0, (\lambda_j S_j / \phi)^-)}{N(0, (lambda_j S_j /
#' phi)^-)}, the penalised part of the term \eqn{X_j\beta_j}{X_j beta_j}
#' has average variance \eqn{\sigma_j^2 = \phi\, \mathrm{tr}(S_j^+ X_j^\top
#' X_j) / (n \lambda_j)}{sigma_j^2 = phi tr(S_j^+ X_j'X_j) / (n lambda_j)},
#' and \eqn{\sigma_j}{sigma_j} has a half Student-t prior with `df` degrees
#' of freedom and scale `scale`. This does not depend on how mgcv scaled the
#' penalty matrices or on the number of rows. The default scale is the
#' standard deviation of the response for gaussian and [mgcv::scat()] fits
#' (a smooth whose wiggly part moves the mean by several times the spread of
#' the data is unlikely) and 1 on the log, logit or latent scale of the
#' other families (a factor of about e, or an odds ratio of that size, from
#' the wiggly part alone).
#' The prior is weak: half-t(3) puts a tenth of its mass above 2.4 scales.
#'
#' With `type = "normal"` the prior of each \eqn{\rho_j}{rho_j} is normal
#' with mean `mean` and standard deviation `sd` (recycled over the smoothing
#' parameters, in the order of `names(object$sp)`); a tiny `sd` at `log(object$sp)`
#' holds the smoothing parameters near mgcv's estimates.
#'
#' The scale's prior is a half-t on \eqn{\sqrt\phi}{sqrt(phi)} (the residual
#' standard deviation for gaussian fits, about the coefficient of variation
#' for Gamma fits) with `scale_df` degrees of freedom and scale `scale_scale`
#' (default: the standard deviation of the response for gaussian fits, 1 for
#' Gamma fits), or, when `scale_mean` is given, a normal on \eqn{\log\phi}{log(phi)}
#' with mean `scale_mean` and standard deviation `scale_sd`.
#'
#' @param type `"sd"` or `"normal"`, as above.
#' @param df,scale Degrees of freedom and scale of the half-t prior of each
#'   smooth's standard deviation (`type = "sd"`); `scale = NULL` for the
#'   default.
#' @param mean,sd Mean and standard deviation of the normal prior of each
#'   log smoothing parameter (`type = "normal"`).
#' @param scale_df,scale_scale The half-t prior of \eqn{\sqrt\phi}{sqrt(phi)}.
#' @param scale_mean,scale_sd A normal prior of \eqn{\log\phi}{log(phi)}
#'   instead, when `scale_mean` is not `NULL`.
#' @return A list of class `"morvane_smoothing_prior"`.
#' @export
smoothing_prior <- function(type = c("sd", "normal"), df = 3, scale = NULL, mean = NULL,
                            sd = NULL, scale_df = 3, scale_scale = NULL, scale_mean = NULL,
                            scale_sd = 1) {
  type <- match.arg(type)
  pos <- function(x, name, null_ok = TRUE) {
    if (is.null(x) && null_ok) return(NULL)
    if (!is_num(x) || !length(x) || any(!is.finite(x)) || any(x <= 0)) {
      stop_arg("`", name, "` must be positive finite numbers, not ", describe(x), ".")
    }
    as.numeric(x)
  }
  if (type == "normal") {
    if (!is_num(mean) || !length(mean) || any(!is.finite(mean))) {
      stop_arg("`mean` must be finite numbers for type = \"normal\", not ", describe(mean), ".")
    }
    sd <- pos(sd, "sd", FALSE)
  }
  if (!is.null(scale_mean) && (!is_num(scale_mean) || length(scale_mean) != 1L ||
                               !is.finite(scale_mean))) {
    stop_arg("`scale_mean` must be a single finite number or NULL, not ",
             describe(scale_mean), ".")
  }
  structure(list(type = type, df = pos(df, "df", FALSE), scale = pos(scale, "scale"),
                 mean = if (type == "normal") as.numeric(mean), sd = sd,
                 scale_df = pos(scale_df, "scale_df", FALSE),
                 scale_scale = pos(scale_scale, "scale_scale"),
                 scale_mean = scale_mean, scale_sd = pos(scale_sd, "scale_sd", FALSE)),
            class = "morvane_smoothing_prior")
}

# Every penalty of the fit in mgcv's order of full.sp (paraPen terms, then
# the smooths'): its first coefficient, its matrix, its fixed value (NA when
# estimated) and its smooth's id (linked smoothing parameters).
gam_penalty_list <- function(object) {
  out <- list()
  full <- if (!is.null(object$full.sp)) object$full.sp else object$sp
  pp <- object$paraPen
  if (!is.null(pp)) {
    if (!is.null(pp$L) && !(is.matrix(pp$L) && nrow(pp$L) == ncol(pp$L) &&
                            all(pp$L == diag(nrow(pp$L))))) {
      stop_arg("mh_gam(smoothing = \"sampled\") does not support paraPen terms whose ",
               "smoothing parameters are linked (`L`).")
    }
    for (k in seq_along(pp$S)) {
      out[[length(out) + 1L]] <- list(first = as.integer(pp$off[k]), S = pp$S[[k]],
                                      fixed = pp$sp[k], id = NULL, label = "paraPen")
    }
  }
  for (sm in object$smooth) {
    pen <- smooth_penalties(sm)
    if (length(pen) && !is.null(sm$L)) {
      stop_arg("mh_gam(smoothing = \"sampled\") does not support the smooth ", sm$label,
               ", whose penalties share smoothing parameters in a pattern of its own.")
    }
    for (k in seq_along(pen)) {
      out[[length(out) + 1L]] <- list(first = as.integer(sm$first.para), S = pen[[k]],
                                      fixed = if (length(sm$sp) >= k) sm$sp[[k]] else -1,
                                      id = sm$id, k = k, label = sm$label)
    }
  }
  if (length(full) != length(out)) {
    stop_arg("`object` has ", length(out), " penalty matrices but ", length(full),
             " smoothing parameters; its penalty cannot be rebuilt.")
  }
  for (j in seq_along(out)) {
    out[[j]]$value <- full[[j]]
    if (!is.null(out[[j]]$fixed) && !is.na(out[[j]]$fixed) && out[[j]]$fixed >= 0) {
      out[[j]]$fixed <- full[[j]]
    } else {
      out[[j]]$fixed <- NA_real_
    }
  }
  out
}

# Which element of object$sp each estimated penalty takes: in order, with
# smooths of one id sharing the first one's.
assign_sp <- function(pens, object) {
  sp <- object$sp
  idx <- integer(length(pens))
  next_free <- 0L
  by_id <- list()
  for (j in seq_along(pens)) {
    pj <- pens[[j]]
    if (!is.na(pj$fixed)) next
    key <- if (!is.null(pj$id)) paste0(format(pj$id), "#", pj$k)
    if (!is.null(key) && !is.null(by_id[[key]])) {
      idx[j] <- by_id[[key]]
      next
    }
    next_free <- next_free + 1L
    idx[j] <- next_free
    if (!is.null(key)) by_id[[key]] <- next_free
  }
  ok <- next_free == length(sp)
  if (ok) {
    free <- idx > 0L
    vals <- vapply(pens[free], `[[`, numeric(1), "value")
    ok <- all(abs(vals - sp[idx[free]]) <= 1e-8 * pmax(1, abs(vals)))
  }
  if (!ok) {
    stop_arg("mh_gam(smoothing = \"sampled\") cannot tell which smoothing parameter of ",
             "`object` each penalty takes.")
  }
  idx
}

# The penalties on the identifiable coefficients (`keep`, logical over all
# of coef(object)), grouped into blocks of overlapping coefficient runs, as
# the compiled code takes them: list(start (from 0), size, S, rho (from 0,
# -1 for fixed), lambda).
penalty_blocks <- function(pens, rho_index, keep) {
  kept_before <- cumsum(c(0L, keep))
  items <- list()
  for (j in seq_along(pens)) {
    pj <- pens[[j]]
    if (!is.na(pj$fixed) && pj$fixed == 0) next # no penalty at all
    rng <- pj$first - 1L + seq_len(nrow(pj$S))
    kk <- keep[rng]
    if (!any(kk)) next
    S <- as.matrix(pj$S)[kk, kk, drop = FALSE]
    S <- (S + t(S)) / 2
    if (all(S == 0)) next
    items[[length(items) + 1L]] <- list(start = kept_before[rng[1L]], size = sum(kk), S = S,
                                        rho = rho_index[j] - 1L,
                                        lambda = if (is.na(pj$fixed)) 1 else pj$fixed)
  }
  if (!length(items)) return(list())
  starts <- vapply(items, `[[`, numeric(1), "start")
  items <- items[order(starts)]
  blocks <- list()
  for (it in items) {
    b <- length(blocks)
    if (b && it$start < blocks[[b]]$start + blocks[[b]]$size) {
      blk <- blocks[[b]]
      end <- max(blk$start + blk$size, it$start + it$size)
      blocks[[b]] <- grow_block(blk, end - blk$start)
      blocks[[b]] <- add_to_block(blocks[[b]], it)
    } else {
      blocks[[b + 1L]] <- add_to_block(list(start = it$start, size = it$size, S = list(),
                                            rho = integer(), lambda = numeric()), it)
    }
  }
  lapply(blocks, function(b) {
    b$start <- as.integer(b$start)
    b$size <- as.integer(b$size)
    b$rho <- as.integer(b$rho)
    b
  })
}

grow_block <- function(blk, size) {
  blk$S <- lapply(blk$S, function(S) {
    out <- matrix(0, size, size)
    out[seq_len(nrow(S)), seq_len(nrow(S))] <- S
    out
  })
  blk$size <- size
  blk
}

add_to_block <- function(blk, it) {
  S <- matrix(0, blk$size, blk$size)
  idx <- it$start - blk$start + seq_len(it$size)
  S[idx, idx] <- it$S
  blk$S[[length(blk$S) + 1L]] <- S
  blk$rho <- c(blk$rho, it$rho)
  blk$lambda <- c(blk$lambda, it$lambda)
  blk
}

# S_lambda on the p identifiable coefficients at the log smoothing
# parameters rho.
blocks_penalty <- function(blocks, rho, p) {
  S <- matrix(0, p, p)
  for (b in blocks) {
    idx <- b$start + seq_len(b$size)
    for (j in seq_along(b$S)) {
      lam <- if (b$rho[j] >= 0L) exp(rho[b$rho[j] + 1L]) else b$lambda[j]
      S[idx, idx] <- S[idx, idx] + lam * b$S[[j]]
    }
  }
  S
}

# log of the factor k_j that turns sqrt(phi / lambda_j) into the sd of the
# penalised part of smoothing parameter j's first penalty over the rows.
smooth_sd_log_factors <- function(blocks, X, m) {
  out <- rep(NA_real_, m)
  for (b in blocks) {
    idx <- b$start + seq_len(b$size)
    Xb <- X[, idx, drop = FALSE]
    XtX <- crossprod(Xb)
    for (j in seq_along(b$S)) {
      r <- b$rho[j] + 1L
      if (r < 1L || !is.na(out[r])) next
      e <- eigen(b$S[[j]], symmetric = TRUE)
      pos <- e$values > max(e$values) * 1e-9
      Splus <- e$vectors[, pos, drop = FALSE] %*%
        (t(e$vectors[, pos, drop = FALSE]) / e$values[pos])
      out[r] <- 0.5 * log(sum(Splus * XtX) / nrow(X))
    }
  }
  out[is.na(out)] <- 0
  out
}

# The compiled model of the joint posterior.
smoothing_joint <- function(inp, blocks, m, scale_kind, prior, rho_names) {
  y <- inp$y
  sdy <- stats::sd(y)
  if (!is.finite(sdy) || sdy <= 0) sdy <- 1
  # scat's identity link puts its linear predictor on the response's scale.
  default_scale <- if (inp$family %in% c("gaussian", "scat")) sdy else 1
  if (prior$type == "sd") {
    type <- rep(1L, m)
    a <- rep_len(prior$df, m)
    b <- rep_len(if (is.null(prior$scale)) default_scale else prior$scale, m)
  } else {
    type <- rep(0L, m)
    a <- rep_len(prior$mean, m)
    b <- rep_len(prior$sd, m)
  }
  list(X = inp$X, y = inp$y, weights = inp$weights, offset = inp$offset,
       family = inp$family, theta = if (is.null(inp$theta)) 1 else inp$theta,
       scale_kind = scale_kind, log_scale = log(fixed_scale(inp, scale_kind)),
       blocks = blocks, n_rho = as.integer(m),
       prior_type = type, prior_a = as.numeric(a), prior_b = as.numeric(b),
       log_k = smooth_sd_log_factors(blocks, inp$X, m),
       scale_type = if (is.null(prior$scale_mean)) 1L else 0L,
       scale_a = if (is.null(prior$scale_mean)) prior$scale_df else prior$scale_mean,
       scale_b = if (is.null(prior$scale_mean)) {
         if (is.null(prior$scale_scale)) default_scale else prior$scale_scale
       } else prior$scale_sd)
}

# The scale held fixed when it is not sampled: mgcv's estimate for its own
# families (the Tweedie dispersion; 1 for the others, whose parameters hold
# their spread), 1 for poisson, binomial and the negative binomial.
fixed_scale <- function(inp, scale_kind) {
  if (scale_kind == 0L && extended_family(inp$family)) inp$scale else 1
}

# The joint model of mh_gam(smoothing = "sampled"): the compiled joint posterior, the
# pieces of the coefficients' conditional proposal (A = X'WX at unit scale
# at coef(object), b = A beta0 + score, so that (A + S_lambda)^-1 b is one
# Newton step from beta0 towards the conditional mode, exact for gaussian
# fits), and the Laplace-approximate marginal mode and curvature of (rho,
# log phi).
gam_smoothing_model <- function(object, inp, prior) {
  pens <- gam_penalty_list(object)
  rho_index <- assign_sp(pens, object)
  keep <- !names(stats::coef(object)) %in% inp$fixed
  blocks <- penalty_blocks(pens, rho_index, keep)
  m <- length(object$sp)
  used <- sort(unique(unlist(lapply(blocks, `[[`, "rho"))))
  if (m == 0L || !length(used)) {
    stop_arg("`object` has no estimated smoothing parameter to sample; use ",
             "smoothing = \"fixed\".")
  }
  rho_names <- names(object$sp)
  if (is.null(rho_names) || any(!nzchar(rho_names))) rho_names <- paste0("sp", seq_len(m))
  rho_names <- make.unique(rho_names)
  fam <- inp$family
  # mgcv's families with parameters as their compiled terms take them (for
  # ziP the slope, not its log).
  if (extended_family(fam)) inp$theta <- builtin_family(fam)$check_theta(inp$theta)
  scale_kind <- switch(fam, gaussian = 1L, gamma = 2L, 0L)
  aux_name <- switch(fam, gaussian = "sigma", gamma = "shape", NULL)
  # A paraPen term's smoothing parameter is named as its coefficients may be.
  clash <- rho_names %in% c(names(stats::coef(object)), aux_name)
  rho_names[clash] <- paste0("log_sp:", rho_names[clash])
  if (prior$type == "normal" && !length(prior$mean) %in% c(1L, m)) {
    stop_arg("`sp_prior` gives ", length(prior$mean), " means for ", m,
             " smoothing parameters.")
  }
  joint <- smoothing_joint(inp, blocks, m, scale_kind, prior, rho_names)
  X <- inp$X
  p <- ncol(X)
  beta0 <- unname(inp$mode)
  eta0 <- drop(X %*% beta0) + inp$offset
  info <- builtin_family(fam)$information(eta0, inp$y, inp$theta)$expected
  A <- crossprod(X * sqrt(inp$weights * info))
  g0 <- if (extended_family(fam)) {
    # mgcv's families with parameters are not the reference evaluator's.
    local_mode_ops(X, inp$y, matrix(0, p, p), inp$weights, inp$offset, fam, 1,
                   inp$theta)$log_post(beta0, TRUE)$gradient
  } else {
    penalised_log_posterior(X, matrix(0, p, p), beta0, inp$y, inp$weights, inp$offset,
                            fam, 1, inp$theta, gradient = TRUE)$gradient
  }
  b <- drop(A %*% beta0) + g0
  h0 <- log(unname(object$sp))
  if (scale_kind > 0L) h0 <- c(h0, log(inp$scale))
  model <- list(kind = "smoothing", joint = joint, A = A, b = b, p = p, m = m,
                scale_kind = scale_kind, rho_names = rho_names, aux_name = aux_name,
                family = fam, theta = inp$theta, blocks = blocks,
                fixed_scale = fixed_scale(inp, scale_kind),
                rho_sd = sqrt(2 / pmax(1, sp_ranks(blocks, m))))
  lap <- laplace_marginal(model, h0)
  model$h_mode <- lap$mode
  model$h_V <- lap$V
  model$beta_mode <- conditional_centre(model, lap$mode)
  model$joint_mode <- c(model$beta_mode, lap$mode)
  phi <- if (scale_kind > 0L) exp(lap$mode[m + 1L]) else model$fixed_scale
  Vb <- phi * chol2inv(chol(A + blocks_penalty(blocks, lap$mode[seq_len(m)], p)))
  d <- length(lap$mode)
  V <- matrix(0, p + d, p + d)
  V[seq_len(p), seq_len(p)] <- Vb
  V[p + seq_len(d), p + seq_len(d)] <- lap$V
  model$joint_V <- (V + t(V)) / 2
  model
}

# The rank of every smoothing parameter's penalties together.
sp_ranks <- function(blocks, m) {
  r <- numeric(m)
  for (b in blocks) {
    for (j in seq_along(b$S)) {
      if (b$rho[j] < 0L) next
      ev <- eigen(b$S[[j]], symmetric = TRUE, only.values = TRUE)$values
      r[b$rho[j] + 1L] <- r[b$rho[j] + 1L] + sum(ev > max(ev) * 1e-9)
    }
  }
  r
}

# (A + S_lambda)^-1 b at h = (rho, log phi).
conditional_centre <- function(model, h) {
  M <- model$A + blocks_penalty(model$blocks, h[seq_len(model$m)], model$p)
  drop(chol2inv(chol(M)) %*% model$b)
}

# The Laplace approximation of the log marginal posterior of h = (rho, log
# phi), around the coefficients' conditional centre: exact, up to a
# constant, for gaussian fits.
laplace_log_marginal <- function(model, h) {
  m <- model$m
  M <- model$A + blocks_penalty(model$blocks, h[seq_len(m)], model$p)
  cM <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(cM)) return(-Inf)
  beta <- backsolve(cM, forwardsolve(t(cM), model$b))
  lp <- smoothing_log_posterior_cpp(model$joint, matrix(c(beta, h)))[1L]
  u <- if (model$scale_kind > 0L) h[m + 1L] else 0
  lp + model$p / 2 * u - sum(log(diag(cM)))
}

laplace_marginal <- function(model, h0) {
  f <- function(h) {
    v <- laplace_log_marginal(model, h)
    if (is.finite(v)) -v else 1e300
  }
  # The marginal may have several modes, as when two penalties of one smooth
  # can stand in for each other: the search also starts with each log
  # smoothing parameter moved by 3 either way (all together when there are
  # many), and the highest mode found wins.
  m <- model$m
  shifts <- if (m <= 6L) {
    c(list(numeric(m)), unlist(lapply(seq_len(m), function(j) {
      list(replace(numeric(m), j, 3), replace(numeric(m), j, -3))
    }), recursive = FALSE))
  } else {
    list(numeric(m), rep(3, m), rep(-3, m))
  }
  opt <- NULL
  for (sh in shifts) {
    start <- h0
    start[seq_len(m)] <- start[seq_len(m)] + sh
    o <- stats::optim(start, f, method = "BFGS", control = list(maxit = 500, reltol = 1e-12))
    if (is.null(opt) || o$value < opt$value - 1e-8) opt <- o
  }
  H <- stats::optimHess(opt$par, f)
  H <- (H + t(H)) / 2
  e <- eigen(H, symmetric = TRUE)
  # A flat or bent direction (a smooth whose likelihood stops caring how
  # smooth it is) gets a wide proposal rather than a failed factorisation.
  vals <- pmax(e$values, 0.05)
  V <- e$vectors %*% (t(e$vectors) / vals)
  list(mode = opt$par, V = (V + t(V)) / 2, value = -opt$value)
}

# The proposal as the compiled code takes it, with the smoothing parameters'
# t widened by `scale`.
smoothing_proposal <- function(model, df, scale = 1) {
  list(centre = model$h_mode, R = chol(scale^2 * model$h_V), df = df, A = model$A,
       b = model$b, beta_df = if (model$family == "gaussian") Inf else df)
}

# The pilot: importance sampling from the joint proposal for a few degrees
# of freedom and widths; the pair with the largest efficiency per draw wins.
smoothing_pilot <- function(model, draws = 200L) {
  started <- proc.time()[[3L]]
  grid <- expand.grid(df = c(4, 10, 30), scale = c(1, 1.3))
  ess <- numeric(nrow(grid))
  for (i in seq_len(nrow(grid))) {
    prop <- smoothing_proposal(model, grid$df[i], grid$scale[i])
    d <- smoothing_proposal_draws_cpp(model$joint, prop, draws)
    lp <- smoothing_log_posterior_cpp(model$joint, d$draws)[1L, ]
    lw <- lp - d$lq
    lw[!is.finite(lw)] <- -Inf
    ess[i] <- if (all(lw == -Inf)) 0 else ess_per_draw(lw)
  }
  best <- which.max(ess)
  list(df = grid$df[best], scale = grid$scale[best],
       record = list(evaluations = draws * nrow(grid), seconds = proc.time()[[3L]] - started,
                     df = grid$df[best], scale = grid$scale[best], ess = ess[best],
                     khat = NA_real_, rw_switched_on = FALSE))
}
