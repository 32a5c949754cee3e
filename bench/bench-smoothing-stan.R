# mh_gam(smoothing = "sampled") against NUTS (rstan) on the same joint
# density: the same penalties, the same priors, written as a small Stan
# program. For a poisson and a binomial GAM with three smooths, one of them
# a te(): z-scores of the posterior means of every log smoothing parameter
# and of the linear predictor at 20 rows, the ratio of their sds, and the
# minimum bulk ESS per second of each sampler (4 chains each, one after
# another; Stan's compile time apart).
#
#   Rscript bench/bench-smoothing-stan.R [--quick]
#
# Needs rstan and posterior. rstan compiles against BH's boost headers; where
# BH ships without them (as Debian's does, pointing at libboost-dev), set up
# a library of your own whose BH include directory holds them and put it
# first, for example:
#
#   mkdir -p /tmp/lib-stan && cp -r "$(Rscript -e 'cat(find.package("BH"))')" /tmp/lib-stan/
#   mkdir -p /tmp/lib-stan/BH/include && ln -s /usr/include/boost /tmp/lib-stan/BH/include/boost
#   R_LIBS=/tmp/lib-stan:$R_LIBS Rscript bench/bench-smoothing-stan.R
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
n_draws <- if (quick) 1000L else 3000L
suppressPackageStartupMessages({
  library(morvane)
  library(mgcv)
  library(rstan)
})
if (!requireNamespace("posterior", quietly = TRUE)) stop("bench-smoothing-stan.R needs posterior.")

stan_code <- "
data {
  int<lower=1> n; int<lower=1> p; int<lower=1> m; int<lower=1> nb;
  matrix[n, p] X; vector[n] offset; int y[n]; int trials[n]; int binomial;
  int<lower=1> np; matrix[p, p] S[np]; int rho_of[np];
  int r_of[nb]; int b_of[np]; matrix[p, p] U[nb];
  vector[m] log_k; real prior_df; real prior_scale;
}
parameters { vector[p] beta; vector[m] rho; }
model {
  vector[n] eta = X * beta + offset;
  matrix[p, p] St = rep_matrix(0, p, p);
  matrix[p, p] Sb[nb];
  for (b in 1:nb) Sb[b] = rep_matrix(0, p, p);
  for (j in 1:np) {
    St += exp(rho[rho_of[j]]) * S[j];
    Sb[b_of[j]] += exp(rho[rho_of[j]]) * S[j];
  }
  if (binomial) target += binomial_logit_lpmf(y | trials, eta);
  else target += poisson_log_lpmf(y | eta);
  target += -0.5 * quad_form(St, beta);
  for (b in 1:nb) {
    matrix[r_of[b], r_of[b]] M = quad_form(Sb[b], U[b][, 1:r_of[b]]);
    target += 0.5 * log_determinant(M);
  }
  for (j in 1:m) {
    real s = exp(-0.5 * rho[j] + log_k[j]);
    target += student_t_lpdf(s | prior_df, 0, prior_scale) + log(s);
  }
}
"

set.seed(30)
n <- 600
d <- data.frame(x0 = runif(n), x1 = runif(n), x2 = runif(n))
d$eta <- 0.6 * sin(2 * pi * d$x0) + 0.5 * d$x1 * d$x2 - 0.2
d$yp <- rpois(n, exp(d$eta))
d$yb <- rbinom(n, 1, plogis(d$eta))
fits <- list(
  poisson = gam(yp ~ s(x0, k = 8) + te(x1, x2, k = c(4, 4)), family = poisson, data = d,
                method = "REML"),
  binomial = gam(yb ~ s(x0, k = 8) + te(x1, x2, k = c(4, 4)), family = binomial, data = d,
                 method = "REML")
)
rows <- round(seq(1, n, length.out = 20))

cpu <- function() sum(proc.time()[1:2])
t0 <- cpu()
sm <- stan_model(model_code = stan_code)
cat(sprintf("Stan compile: %.1f CPU s\n", cpu() - t0))

stan_data <- function(fit) {
  inp <- mh_gam_inputs(fit)
  model <- morvane:::gam_smoothing_model(fit, inp, smoothing_prior())
  p <- ncol(inp$X)
  S <- list(); rho_of <- integer(); b_of <- integer(); U <- list(); r_of <- integer()
  for (b in seq_along(model$blocks)) {
    blk <- model$blocks[[b]]
    idx <- blk$start + seq_len(blk$size)
    tot <- matrix(0, p, p)
    for (j in seq_along(blk$S)) {
      Sj <- matrix(0, p, p)
      Sj[idx, idx] <- blk$S[[j]]
      S[[length(S) + 1L]] <- Sj
      rho_of <- c(rho_of, blk$rho[j] + 1L)
      b_of <- c(b_of, b)
      tot <- tot + Sj / sqrt(sum(Sj^2))
    }
    e <- eigen(tot, symmetric = TRUE)
    r <- sum(e$values > max(e$values) * 1e-9)
    Ub <- matrix(0, p, p)
    Ub[, seq_len(r)] <- e$vectors[, seq_len(r)]
    U[[b]] <- Ub
    r_of <- c(r_of, r)
  }
  binomial <- inp$family == "binomial"
  list(data = list(n = nrow(inp$X), p = p, m = model$m, nb = length(U), X = unname(inp$X),
                   offset = inp$offset, y = as.integer(round(inp$y * inp$weights)),
                   trials = as.integer(inp$weights), binomial = as.integer(binomial),
                   np = length(S), S = simplify2array(S, higher = TRUE) |> aperm(c(3, 1, 2)),
                   rho_of = rho_of, r_of = r_of, b_of = b_of,
                   U = simplify2array(U, higher = TRUE) |> aperm(c(3, 1, 2)),
                   log_k = model$joint$log_k, prior_df = 3, prior_scale = 1),
       model = model, X = inp$X)
}

summaries <- function(arr) {
  # arr: iterations x chains x variables
  t(apply(arr, 3, function(a) {
    c(mean = mean(a), sd = sd(a), mcse = posterior::mcse_mean(a), ess = posterior::ess_bulk(a))
  }))
}

out <- list()
for (nm in names(fits)) {
  fit <- fits[[nm]]
  sd_ <- stan_data(fit)
  m <- sd_$model$m
  p <- ncol(sd_$X)
  Xr <- sd_$X[rows, ]

  set.seed(1)
  t0 <- cpu()
  r <- suppressWarnings(mh_gam(fit, smoothing = "sampled", n_draws = n_draws, chains = 4,
                               progress = FALSE))
  t_mh <- cpu() - t0
  k <- 4
  per <- nrow(r$draws) / k
  mh_arr <- array(cbind(r$draws[, r$sp_names], r$draws[, seq_len(p)] %*% t(Xr)),
                  c(per, k, m + length(rows)))

  t0 <- cpu()
  sf <- sampling(sm, data = sd_$data, chains = 4, iter = 2 * n_draws, warmup = n_draws,
                 seed = 1, refresh = 0, init = function() {
                   list(beta = unname(sd_$model$beta_mode), rho = sd_$model$h_mode)
                 })
  t_stan <- cpu() - t0
  ex <- as.array(sf)
  st_arr <- array(NA_real_, c(n_draws, 4, m + length(rows)))
  for (ch in 1:4) {
    b <- ex[, ch, paste0("beta[", seq_len(p), "]")]
    st_arr[, ch, ] <- cbind(ex[, ch, paste0("rho[", seq_len(m), "]")], b %*% t(Xr))
  }
  a <- summaries(mh_arr)
  b <- summaries(st_arr)
  z <- (a[, "mean"] - b[, "mean"]) / sqrt(a[, "mcse"]^2 + b[, "mcse"]^2)
  what <- c(r$sp_names, paste0("eta[", rows, "]"))
  out[[nm]] <- data.frame(model = nm, quantity = what, z = round(z, 2),
                          sd_ratio = round(a[, "sd"] / b[, "sd"], 3))
  cat(sprintf(paste0("%s: morvane %.1f CPU s, min bulk ESS %.0f (%.0f / s); ",
                     "Stan %.1f CPU s, min bulk ESS %.0f (%.0f / s); ratio %.1f x\n"),
              nm, t_mh, min(a[, "ess"]), min(a[, "ess"]) / t_mh, t_stan, min(b[, "ess"]),
              min(b[, "ess"]) / t_stan, (min(a[, "ess"]) / t_mh) / (min(b[, "ess"]) / t_stan)))
  cat(sprintf("  max |z| %.2f, sd ratios %.3f to %.3f\n", max(abs(z)),
              min(a[, "sd"] / b[, "sd"]), max(a[, "sd"] / b[, "sd"])))
}
tab <- do.call(rbind, out)
print(tab[tab$quantity %in% c(fits[[1]]$sp |> names(), "eta[1]", "eta[600]"), ], row.names = FALSE)
