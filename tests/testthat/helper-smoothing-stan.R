# A NUTS reference for mh_gam(smoothing = "sampled"): the same joint
# density of (beta, rho) -- the same penalty blocks, pseudo-determinants and
# priors -- written as a Stan program and run by rstan, and the comparison
# of both samplers' draws. Used by test-smoothing-stan.R and by
# bench/bench-smoothing-stan.R; nothing here loads rstan until it is called.
#
# The coefficients are non-centred block by block. With U = (U_r, U_n) an
# orthonormal basis of a block's coefficients, U_r spanning the range of
# its penalties (which does not depend on lambda), and M = U_r' S_lambda U_r
# = L L', the block's coefficients are U_r L^-T z_r + U_n z_n. Then
# beta' S_lambda beta = z_r' z_r and the Jacobian |M|^-1/2 cancels the prior's
# |S_lambda|_+^1/2 exactly, so the density in (z, rho) is
# p(y | beta) N(z_r; 0, I) p(rho): no funnel between the smoothing
# parameters and their coefficients for NUTS to diverge in.
stan_reference_code <- "
data {
  int<lower=1> n; int<lower=1> p; int<lower=1> m; int<lower=0> nb; int<lower=0> np;
  matrix[n, p] X; vector[n] offset; int y[n]; int trials[n]; int binomial;
  int blk_start[nb]; int blk_size[nb]; int blk_rank[nb];
  matrix[p, p] U[nb];
  matrix[p, p] S[np]; int b_of[np]; int rho_of[np]; vector[np] fixed_lambda;
  int prior_type[m]; vector[m] prior_a; vector[m] prior_b; vector[m] log_k;
}
parameters { vector[p] zeta; vector[m] rho; }
transformed parameters {
  vector[p] beta = zeta;
  for (b in 1:nb) {
    int s = blk_start[b];
    int k = blk_size[b];
    int r = blk_rank[b];
    matrix[k, k] Sb = rep_matrix(0, k, k);
    matrix[r, r] L;
    for (j in 1:np) {
      if (b_of[j] == b) {
        real lam = rho_of[j] > 0 ? exp(rho[rho_of[j]]) : fixed_lambda[j];
        Sb += lam * S[j][1:k, 1:k];
      }
    }
    L = cholesky_decompose(quad_form_sym(Sb, U[b][1:k, 1:r]));
    beta[(s + 1):(s + k)] = U[b][1:k, 1:r] * mdivide_right_tri_low(zeta[(s + 1):(s + r)]', L)';
    if (r < k)
      beta[(s + 1):(s + k)] += U[b][1:k, (r + 1):k] * zeta[(s + r + 1):(s + k)];
  }
}
model {
  vector[n] eta = X * beta + offset;
  if (binomial) target += binomial_logit_lpmf(y | trials, eta);
  else target += poisson_log_lpmf(y | eta);
  for (b in 1:nb)
    target += normal_lpdf(zeta[(blk_start[b] + 1):(blk_start[b] + blk_rank[b])] | 0, 1);
  for (j in 1:m) {
    if (prior_type[j] == 0) {
      target += normal_lpdf(rho[j] | prior_a[j], prior_b[j]);
    } else {
      // half-t on the smooth's sd, exp(log_k - rho / 2), and its Jacobian
      real ls = log_k[j] - 0.5 * rho[j];
      target += student_t_lpdf(exp(ls) | prior_a[j], 0, prior_b[j]) + ls;
    }
  }
}
"

# A poisson and a binomial gam of n rows with s(x0) + te(x1, x2): three
# log smoothing parameters, two of them on one block.
stan_reference_fits <- function(n = 600L, seed = 30L) {
  set.seed(seed)
  d <- data.frame(x0 = stats::runif(n), x1 = stats::runif(n), x2 = stats::runif(n))
  d$eta <- 0.6 * sin(2 * pi * d$x0) + 0.5 * d$x1 * d$x2 - 0.2
  d$yp <- stats::rpois(n, exp(d$eta))
  d$yb <- stats::rbinom(n, 1, stats::plogis(d$eta))
  list(poisson = mgcv::gam(yp ~ s(x0, k = 8) + te(x1, x2, k = c(4, 4)), family = poisson,
                           data = d, method = "REML"),
       binomial = mgcv::gam(yb ~ s(x0, k = 8) + te(x1, x2, k = c(4, 4)), family = binomial,
                            data = d, method = "REML"))
}

# The library holding a BH whose include directory has boost's headers, as
# rstan needs to compile: MORVANE_STAN_BH_LIBRARY when set, else wherever BH
# is found already; NULL when neither has them.
stan_reference_bh_library <- function() {
  has_boost <- function(lib) {
    nzchar(lib) && file.exists(file.path(lib, "BH", "include", "boost", "version.hpp"))
  }
  lib <- Sys.getenv("MORVANE_STAN_BH_LIBRARY")
  if (has_boost(lib)) return(normalizePath(lib))
  found <- tryCatch(dirname(find.package("BH")), error = function(e) "")
  if (has_boost(found)) found else NULL
}

# Compiles the program with the BH library first on the search path.
stan_reference_model <- function(bh_library) {
  old <- .libPaths()
  on.exit(.libPaths(old))
  .libPaths(c(bh_library, old))
  rstan::stan_model(model_code = stan_reference_code, model_name = "smoothing_reference")
}

# The data of the Stan program for a poisson or binomial gam fit, from the
# blocks mh_gam() builds, and the map from coefficients to zeta at the
# approximate joint mode (the chains' start).
stan_reference_data <- function(fit, prior = smoothing_prior()) {
  inp <- mh_gam_inputs(fit)
  if (!inp$family %in% c("poisson", "binomial")) {
    stop("the Stan reference covers poisson and binomial fits, not ", inp$family)
  }
  model <- gam_smoothing_model(fit, inp, prior)
  p <- ncol(inp$X)
  nb <- length(model$blocks)
  pad <- function(A) {
    out <- matrix(0, p, p)
    out[seq_len(nrow(A)), seq_len(ncol(A))] <- A
    out
  }
  U <- S <- list()
  b_of <- rho_of <- integer()
  fixed_lambda <- numeric()
  rank <- integer(nb)
  zeta <- unname(model$beta_mode)
  rho <- model$h_mode[seq_len(model$m)]
  for (b in seq_len(nb)) {
    blk <- model$blocks[[b]]
    unit <- Reduce(`+`, lapply(blk$S, function(A) A / sqrt(sum(A^2))))
    e <- eigen(unit, symmetric = TRUE)
    rank[b] <- sum(e$values > max(e$values) * 1e-9)
    U[[b]] <- pad(e$vectors)
    for (j in seq_along(blk$S)) {
      S[[length(S) + 1L]] <- pad(blk$S[[j]])
      b_of <- c(b_of, b)
      rho_of <- c(rho_of, blk$rho[j] + 1L)
      fixed_lambda <- c(fixed_lambda, blk$lambda[j])
    }
    # zeta of the block at the mode: z_r = L' U_r' beta, z_n = U_n' beta
    idx <- blk$start + seq_len(blk$size)
    lam <- ifelse(blk$rho >= 0L, exp(rho[blk$rho + 1L]), blk$lambda)
    Sb <- Reduce(`+`, Map(`*`, lam, blk$S))
    r <- rank[b]
    Ur <- e$vectors[, seq_len(r), drop = FALSE]
    L <- t(chol(crossprod(Ur, Sb %*% Ur)))
    w <- drop(crossprod(e$vectors, zeta[idx]))
    w[seq_len(r)] <- drop(crossprod(L, w[seq_len(r)]))
    zeta[idx] <- w
  }
  stack <- function(l) {
    if (!length(l)) return(array(0, c(0L, p, p)))
    aperm(simplify2array(l, higher = TRUE), c(3, 1, 2))
  }
  j <- model$joint
  data <- list(n = nrow(inp$X), p = p, m = model$m, nb = nb, np = length(S),
               X = unname(inp$X), offset = inp$offset,
               y = as.integer(round(inp$y * inp$weights)), trials = as.integer(inp$weights),
               binomial = as.integer(inp$family == "binomial"),
               blk_start = vapply(model$blocks, `[[`, integer(1), "start"),
               blk_size = vapply(model$blocks, `[[`, integer(1), "size"),
               blk_rank = rank, U = stack(U), S = stack(S), b_of = b_of, rho_of = rho_of,
               fixed_lambda = fixed_lambda, prior_type = j$prior_type, prior_a = j$prior_a,
               prior_b = j$prior_b, log_k = j$log_k)
  list(data = data, init = list(zeta = zeta, rho = rho), model = model, X = inp$X)
}

# NUTS draws of the log smoothing parameters and of the linear predictor at
# `rows`: list(draws = iterations x chains x (m + rows) array, names,
# divergences, seconds (CPU, sampling only), ess (minimum bulk ESS)).
stan_reference_draws <- function(sm, ref, rows, n_draws, chains = 4L, seed = 1L,
                                 adapt_delta = 0.99, warmup = n_draws) {
  cpu <- function() sum(proc.time()[1:2])
  t0 <- cpu()
  sf <- rstan::sampling(sm, data = ref$data, chains = chains, iter = warmup + n_draws,
                        warmup = warmup, seed = seed, refresh = 0,
                        control = list(adapt_delta = adapt_delta),
                        init = function() ref$init, pars = c("beta", "rho"))
  seconds <- cpu() - t0
  ex <- as.array(sf)
  m <- ref$data$m
  p <- ref$data$p
  Xr <- ref$X[rows, , drop = FALSE]
  out <- array(NA_real_, c(n_draws, chains, m + length(rows)))
  for (ch in seq_len(chains)) {
    b <- ex[, ch, paste0("beta[", seq_len(p), "]"), drop = FALSE][, 1L, ]
    out[, ch, ] <- cbind(ex[, ch, paste0("rho[", seq_len(m), "]")], b %*% t(Xr))
  }
  np <- rstan::get_sampler_params(sf, inc_warmup = FALSE)
  list(draws = out, divergences = sum(vapply(np, function(x) sum(x[, "divergent__"]), 0)),
       seconds = seconds, ess = min(apply(out, 3, posterior::ess_bulk)))
}

# mh_gam(smoothing = "sampled") draws of the same quantities.
morvane_reference_draws <- function(fit, ref, rows, n_draws, chains = 4L, ...) {
  cpu <- function() sum(proc.time()[1:2])
  t0 <- cpu()
  r <- suppressWarnings(mh_gam(fit, smoothing = "sampled", n_draws = n_draws, chains = chains,
                               progress = FALSE, ...))
  seconds <- cpu() - t0
  p <- ref$data$p
  m <- ref$data$m
  per <- nrow(r$draws) / chains
  Xr <- ref$X[rows, , drop = FALSE]
  vals <- cbind(r$draws[, r$sp_names, drop = FALSE], r$draws[, seq_len(p)] %*% t(Xr))
  out <- array(NA_real_, c(per, chains, m + length(rows)))
  for (ch in seq_len(chains)) out[, ch, ] <- vals[(ch - 1L) * per + seq_len(per), ]
  list(draws = out, names = c(r$sp_names, paste0("eta[", rows, "]")), seconds = seconds,
       ess = min(apply(out, 3, posterior::ess_bulk)))
}

# Per quantity: the z-score of the difference of the means (with both
# Monte Carlo errors), the ratio of the sds (ours over NUTS) and the bulk
# ESS of each.
reference_comparison <- function(ours, nuts, names) {
  summ <- function(arr) {
    t(apply(arr, 3, function(a) {
      c(mean = mean(a), sd = stats::sd(a), mcse = posterior::mcse_mean(a),
        ess = posterior::ess_bulk(a))
    }))
  }
  a <- summ(ours)
  b <- summ(nuts)
  data.frame(quantity = names,
             z = (a[, "mean"] - b[, "mean"]) / sqrt(a[, "mcse"]^2 + b[, "mcse"]^2),
             sd_ratio = a[, "sd"] / b[, "sd"], ess_ours = a[, "ess"], ess_nuts = b[, "ess"])
}
