# mh_glm() with mgcv's families, their parameters sampled, against NUTS on
# the same posterior: brms for beta regression (Beta()), the scaled t
# (student()) and ordered categories (cumulative("logit")); small rstan
# programs of the same densities for the Tweedie (not in brms) and for the
# zero-inflated Poisson of ?ziP (brms's zero_inflated_poisson() has a
# constant zero probability, another model). Every model has n rows and
# three predictors; the priors are the same in both: normal(0, 2.5) on the
# slopes, normal(0, 5) on the intercept of the centred predictors, and
# mh_glm()'s defaults on the family parameters, which are brms's where brms
# has the family (brms bounds the student nu below by 1, which moves no mass
# the likelihood leaves there).
#
# For every coefficient and family parameter: the z-score of the two
# posterior means (their difference over the combined Monte Carlo error)
# and the ratio of the posterior sds; and the minimum bulk ESS per second:
# morvane's end to end (mh_glm()'s wall time, mode search and pilot
# included), NUTS's over Stan's own warm-up and sampling seconds (its
# compile time reported apart). 4 chains each, one after another.
#
#   Rscript bench/bench-families-brms.R [--quick] [--rows=N] [--only=beta,tweedie,...]
#
# Needs brms (with rstan) and posterior. rstan compiles against BH's boost
# headers; where BH ships without them (Debian's points at libboost-dev),
# link them in a library of your own and put it first, as in the header of
# bench-smoothing-stan.R.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
rows_arg <- grep("^--rows=", args, value = TRUE)
n <- if (length(rows_arg)) as.integer(sub("^--rows=", "", rows_arg)) else 2000L
only_arg <- grep("^--only=", args, value = TRUE)
only <- if (length(only_arg)) strsplit(sub("^--only=", "", only_arg), ",")[[1]] else {
  c("beta", "student", "cumulative", "tweedie", "zip")
}
n_draws <- if (quick) 2000L else 5000L
stan_iter <- if (quick) 1000L else 2000L
suppressPackageStartupMessages({
  library(morvane)
  library(mgcv)
  library(brms)
  library(rstan)
})
if (!requireNamespace("posterior", quietly = TRUE)) stop("bench-families-brms.R needs posterior.")

set.seed(2026)
d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n))
eta <- 0.3 + 0.5 * d$x1 - 0.4 * d$x2 + 0.8 * d$x3
d$y_beta <- rbeta(n, plogis(eta) * 12, plogis(-eta) * 12)
d$y_student <- 1 + 2 * eta + 1.5 * rt(n, 4)
d$y_tweedie <- mgcv::rTweedie(exp(eta), p = 1.4, phi = 1.3)
d$y_zip <- local({
  mu <- exp(eta)
  present <- runif(n) < 1 - exp(-exp(0.4 + exp(-0.2) * eta))
  y <- qpois(runif(n, dpois(0, mu), 1), mu)
  ifelse(present, pmax(1, y), 0)
})
d$y_ocat <- factor(findInterval(eta + rlogis(n), c(-0.5, 0.6, 1.8)) + 1, levels = 1:4,
                   ordered = TRUE)
xs <- c("x1", "x2", "x3")

# Coefficient priors shared by both sides.
coef_priors <- c(prior(normal(0, 2.5), class = b), prior(normal(0, 5), class = Intercept))
mad_scale <- max(2.5, stats::mad(d$y_student))

stan_tweedie <- "
data { int<lower=1> n; int<lower=1> k; matrix[n, k] Xc; vector[n] y; int<lower=1> J; }
parameters { real a; vector[k] b; real<lower=1, upper=2> power; real<lower=0> phi; }
model {
  vector[n] eta = a + Xc * b;
  real alpha = (2 - power) / (1 - power);
  vector[J] lw;
  for (i in 1:n) {
    real mu2 = exp((2 - power) * eta[i]);
    if (y[i] == 0) {
      target += -mu2 / (phi * (2 - power));
    } else {
      real z = -alpha * log(y[i]) + alpha * log(power - 1) - (1 - alpha) * log(phi) -
               log(2 - power);
      for (j in 1:J) lw[j] = j * z - lgamma(j + 1) - lgamma(-j * alpha);
      target += log_sum_exp(lw) - log(y[i]) +
                (y[i] * exp((1 - power) * eta[i]) / (1 - power) - mu2 / (2 - power)) / phi;
    }
  }
  a ~ normal(0, 5);
  b ~ normal(0, 2.5);
  phi ~ student_t(3, 0, 2.5);
}
"

stan_zip <- "
data { int<lower=1> n; int<lower=1> k; matrix[n, k] Xc; int y[n]; }
parameters { real a; vector[k] b; real theta1; real theta2; }
model {
  vector[n] eta = a + Xc * b;
  for (i in 1:n) {
    real g = exp(theta1 + exp(theta2) * eta[i]);
    if (y[i] == 0) target += -g;
    else target += log1m_exp(-g) + poisson_log_lpmf(y[i] | eta[i]) - log1m_exp(-exp(eta[i]));
  }
  a ~ normal(0, 5);
  b ~ normal(0, 2.5);
  theta1 ~ normal(0, 2.5);
  theta2 ~ normal(0, 2.5);
}
"

# iterations x chains x variables arrays, and their moments and bulk ESS.
moments <- function(arr) {
  s <- posterior::summarise_draws(posterior::as_draws_array(arr), mean = mean, sd = sd,
                                  mcse = posterior::mcse_mean, ess = posterior::ess_bulk)
  m <- as.matrix(s[, -1])
  rownames(m) <- s$variable
  m
}

# The chains are stored one after another.
mh_array <- function(fit) {
  k <- nrow(fit$draws) / 4
  arr <- array(fit$draws, c(k, 4, ncol(fit$draws)))
  dimnames(arr) <- list(NULL, NULL, colnames(fit$draws))
  arr
}

# Stan's draws under morvane's names; the intercept of the model as
# written from the centred one.
stan_array <- function(sf, map, xbar = NULL) {
  arr <- as.array(sf)
  out <- arr[, , unname(map), drop = FALSE]
  dimnames(out)[[3]] <- names(map)
  if (!is.null(xbar)) {
    b <- out[, , xs, drop = FALSE]
    out[, , "(Intercept)"] <- out[, , "(Intercept)"] -
      apply(b, c(1, 2), function(v) sum(v * xbar))
  }
  out
}

stan_seconds <- function(sf) sum(rstan::get_elapsed_time(sf))

report <- function(name, mh, mh_seconds, nuts, nuts_seconds, compile_seconds) {
  a <- moments(mh)
  b <- moments(nuts[, , dimnames(mh)[[3]], drop = FALSE])
  z <- (a[, "mean"] - b[, "mean"]) / sqrt(a[, "mcse"]^2 + b[, "mcse"]^2)
  ratio <- a[, "sd"] / b[, "sd"]
  tab <- cbind(mean_mh = a[, "mean"], mean_nuts = b[, "mean"], z = z, sd_ratio = ratio,
               ess_mh = a[, "ess"], ess_nuts = b[, "ess"])
  cat(sprintf("\n== %s\n", name))
  print(round(tab, 3))
  es_mh <- min(a[, "ess"]) / mh_seconds
  es_nuts <- min(b[, "ess"]) / nuts_seconds
  cat(sprintf(paste0("max |z| %.2f; sd ratios %.3f to %.3f; morvane %.2f s, min bulk ESS/s ",
                     "%.0f; NUTS sampling %.2f s (compile %.1f s), min bulk ESS/s %.0f; ",
                     "ratio %.0fx\n"),
              max(abs(z)), min(ratio), max(ratio), mh_seconds, es_mh, nuts_seconds,
              compile_seconds, es_nuts, es_mh / es_nuts))
  data.frame(family = name, max_abs_z = max(abs(z)), sd_ratio_min = min(ratio),
             sd_ratio_max = max(ratio), mh_seconds = mh_seconds, mh_ess_s = es_mh,
             nuts_seconds = nuts_seconds, compile_seconds = compile_seconds,
             nuts_ess_s = es_nuts, ratio = es_mh / es_nuts)
}

run_mh <- function(formula, family, ...) {
  set.seed(1)
  t <- system.time(fit <- mh_glm(formula, family = family, data = d, n_draws = n_draws,
                                 chains = 4, prior = normal(0, 2.5),
                                 prior_intercept = normal(0, 5), ...))[["elapsed"]]
  list(fit = fit, seconds = t)
}

run_brms <- function(formula, family, priors) {
  t <- system.time(bf <- suppressMessages(suppressWarnings(
    brm(formula, family = family, data = d, prior = priors, chains = 4, cores = 1,
        iter = stan_iter, seed = 1, refresh = 0, silent = 2))))[["elapsed"]]
  list(fit = bf$fit, compile = t - stan_seconds(bf$fit))
}

cat(sprintf("rows %d; cores on this machine %d; load average %s\n", n,
            parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE),
                                           collapse = "")))
results <- list()

# beta regression
if ("beta" %in% only) {
  mh <- run_mh(y_beta ~ x1 + x2 + x3, "beta")
  nb <- run_brms(y_beta ~ x1 + x2 + x3, Beta(),
                 c(coef_priors, prior(gamma(0.01, 0.01), class = phi)))
  map <- c("(Intercept)" = "b_Intercept", x1 = "b_x1", x2 = "b_x2", x3 = "b_x3", phi = "phi")
  results$beta <- report("beta", mh_array(mh$fit), mh$seconds, stan_array(nb$fit, map),
                         stan_seconds(nb$fit), nb$compile)
}

# scaled t
if ("student" %in% only) {
  mh <- run_mh(y_student ~ x1 + x2 + x3, "student")
  nb <- run_brms(y_student ~ x1 + x2 + x3, student(),
                 c(coef_priors, prior(gamma(2, 0.1), class = nu),
                   set_prior(sprintf("student_t(3, 0, %.17g)", mad_scale), class = "sigma")))
  map <- c("(Intercept)" = "b_Intercept", x1 = "b_x1", x2 = "b_x2", x3 = "b_x3", nu = "nu",
           sigma = "sigma")
  results$student <- report("student", mh_array(mh$fit), mh$seconds, stan_array(nb$fit, map),
                            stan_seconds(nb$fit), nb$compile)
}

# ordered categories: no intercept, the cut points' prior brms's default
if ("cumulative" %in% only) {
  mh <- run_mh(y_ocat ~ x1 + x2 + x3, "cumulative")
  nb <- run_brms(y_ocat ~ x1 + x2 + x3, cumulative("logit"),
                 c(prior(normal(0, 2.5), class = b),
                   prior(student_t(3, 0, 2.5), class = Intercept)))
  map <- c(x1 = "b_x1", x2 = "b_x2", x3 = "b_x3", "Intercept[1]" = "b_Intercept[1]",
           "Intercept[2]" = "b_Intercept[2]", "Intercept[3]" = "b_Intercept[3]")
  results$cumulative <- report("cumulative", mh_array(mh$fit), mh$seconds,
                               stan_array(nb$fit, map), stan_seconds(nb$fit), nb$compile)
}

# the Stan programs
X <- as.matrix(d[xs])
xbar <- colMeans(X)
Xc <- sweep(X, 2, xbar)
stan_fit <- function(code, data) {
  t <- system.time(sm <- rstan::stan_model(model_code = code))[["elapsed"]]
  sf <- rstan::sampling(sm, data = data, chains = 4, cores = 1, iter = stan_iter, seed = 1,
                        refresh = 0)
  list(fit = sf, compile = t)
}
map_c <- c("(Intercept)" = "a", x1 = "b[1]", x2 = "b[2]", x3 = "b[3]")

if ("tweedie" %in% only) {
  mh <- run_mh(y_tweedie ~ x1 + x2 + x3, "tweedie")
  jpeak <- max(d$y_tweedie^(2 - 1.4) / (1.3 * (2 - 1.4)))
  st <- stan_fit(stan_tweedie, list(n = n, k = 3, Xc = Xc, y = d$y_tweedie,
                                    J = as.integer(ceiling(3 * jpeak + 40))))
  results$tweedie <- report("tweedie", mh_array(mh$fit), mh$seconds,
                            stan_array(st$fit, c(map_c, power = "power", phi = "phi"), xbar),
                            stan_seconds(st$fit), st$compile)
}

if ("zip" %in% only) {
  mh <- run_mh(y_zip ~ x1 + x2 + x3, "zero_inflated_poisson")
  st <- stan_fit(stan_zip, list(n = n, k = 3, Xc = Xc, y = as.integer(d$y_zip)))
  results$zip <- report("zero_inflated_poisson", mh_array(mh$fit), mh$seconds,
                        stan_array(st$fit, c(map_c, theta1 = "theta1", theta2 = "theta2"), xbar),
                        stan_seconds(st$fit), st$compile)
}

cat("\n")
print(do.call(rbind, results), digits = 3, row.names = FALSE)
