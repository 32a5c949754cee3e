# mh_gam(smoothing = "sampled") against brms on the same smooths: a poisson
# and a gaussian additive model y ~ s(x0) + s(x1) + s(x2) of 1,000 rows, 4
# chains each. For every model it prints brms's compile time and sampling
# time apart, and the minimum bulk ESS per second over the linear predictor
# at 20 rows and over the smoothing parameters: brms's sds_* (each smoothing
# parameter is a one-to-one function of its sd, so their ESS is the same
# quantity) against morvane's rho. The posterior means of the linear
# predictor are compared as z-scores (difference over the combined Monte
# Carlo error) and their sds as ratios.
#
#   Rscript bench/bench-smoothing-brms.R [--quick] [--rows=N]
#
# Needs brms (with rstan) and posterior. rstan compiles against BH's boost
# headers; where BH ships without them (Debian's points at libboost-dev),
# link them in a library of your own and put it first, as in the header of
# bench-smoothing-stan.R.
#
# The priors are not the same. brms puts half student_t(3, 0, s) priors on
# the sd of each smooth's random-effect coefficients in its own
# reparametrisation of the basis (s = 2.5, or the response's mad when
# larger), a student_t(3, median, s) prior on the intercept and, for the
# gaussian model, a half student_t(3, 0, s) on sigma; morvane's default puts a
# half-t(3) on the sd of each smooth's penalised part over the rows of the
# data (scale 1 on the log scale, the response's sd for gaussian fits), a
# flat prior on the intercept and a half-t(3) on sqrt(phi). The script
# prints brms's prior summary. Both leave the unpenalised parts flat.
#
# Times: brms's are Stan's own per-chain warm-up and sampling seconds,
# summed over the 4 chains (run in parallel, one core each); its compile
# time is the wall time of brm() less the slowest chain. morvane's are
# process CPU seconds of the mh_gam() call (set-up, mode search and pilot
# included), the chains one after another.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
rows_arg <- grep("^--rows=", args, value = TRUE)
n <- if (length(rows_arg)) as.integer(sub("^--rows=", "", rows_arg)) else 1000L
n_draws <- if (quick) 1000L else 4000L
brms_iter <- if (quick) 1000L else 2000L  # half of it warm-up, brms's default split
suppressPackageStartupMessages({
  library(morvane)
  library(mgcv)
  library(brms)
})
if (!requireNamespace("posterior", quietly = TRUE)) stop("bench-smoothing-brms.R needs posterior.")

set.seed(40)
d <- data.frame(x0 = runif(n), x1 = runif(n), x2 = runif(n))
d$eta <- 0.5 * sin(2 * pi * d$x0) + 0.6 * (d$x1 - 0.5)^2 + 0.3 * d$x2
d$yg <- d$eta + rnorm(n, sd = 0.5)
d$yp <- rpois(n, exp(d$eta))
models <- list(
  poisson = list(formula = yp ~ s(x0) + s(x1) + s(x2), family = poisson()),
  gaussian = list(formula = yg ~ s(x0) + s(x1) + s(x2), family = gaussian())
)
rows <- round(seq(1, n, length.out = 20))
cpu <- function() sum(proc.time()[1:2])
wall <- function() proc.time()[[3]]

# Per-variable mean, sd, Monte Carlo error of the mean and bulk ESS of an
# iterations x chains x variables array.
summaries <- function(arr) {
  t(apply(arr, 3, function(a) {
    c(mean = mean(a), sd = sd(a), mcse = posterior::mcse_mean(a),
      ess = posterior::ess_bulk(a))
  }))
}

cat(sprintf("rows %d; cores on this machine %d; load average %s\n", n,
            parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
out <- list()
comparisons <- list()
for (nm in names(models)) {
  mdl <- models[[nm]]
  fit <- gam(mdl$formula, family = mdl$family, data = d, method = "REML")

  set.seed(1)
  t0 <- cpu()
  r <- suppressWarnings(mh_gam(fit, smoothing = "sampled", n_draws = n_draws, chains = 4,
                               progress = FALSE))
  t_mh <- cpu() - t0
  per <- nrow(r$draws) / 4
  X <- predict(fit, type = "lpmatrix")[rows, , drop = FALSE]
  eta_mh <- r$draws[, colnames(X)] %*% t(X)
  a_eta <- summaries(array(eta_mh, c(per, 4, length(rows))))
  a_rho <- summaries(array(r$draws[, r$sp_names, drop = FALSE], c(per, 4, length(r$sp_names))))

  t0 <- wall()
  bf <- suppressWarnings(suppressMessages(
    brm(mdl$formula, family = mdl$family, data = d, chains = 4, cores = 4, iter = brms_iter,
        seed = 1, refresh = 0, silent = 2)
  ))
  t_brm <- wall() - t0
  el <- rstan::get_elapsed_time(bf$fit)
  t_warm <- sum(el[, "warmup"])
  t_samp <- sum(el[, "sample"])
  t_compile <- t_brm - max(rowSums(el))
  divergent <- sum(rstan::get_divergent_iterations(bf$fit))
  cat(sprintf("\nbrms priors (%s):\n", nm))
  print(as.data.frame(prior_summary(bf))[, c("prior", "class", "coef")], row.names = FALSE)
  # posterior_linpred() returns the draws chain after chain, as as_draws_array() holds them.
  eta_b <- posterior_linpred(bf, newdata = d[rows, ])
  per_b <- nrow(eta_b) / 4
  b_eta <- summaries(array(eta_b, c(per_b, 4, length(rows))))
  sds <- posterior::as_draws_array(bf, variable = "^sds_", regex = TRUE)
  b_sds <- summaries(unclass(sds))

  z <- (a_eta[, "mean"] - b_eta[, "mean"]) / sqrt(a_eta[, "mcse"]^2 + b_eta[, "mcse"]^2)
  sd_ratio <- a_eta[, "sd"] / b_eta[, "sd"]
  comparisons[[nm]] <- data.frame(model = nm, row = rows, morvane_mean = a_eta[, "mean"],
                                  brms_mean = b_eta[, "mean"], z = z,
                                  diff_in_sd = (a_eta[, "mean"] - b_eta[, "mean"]) / b_eta[, "sd"],
                                  sd_ratio = sd_ratio)

  mh_eta_s <- min(a_eta[, "ess"]) / t_mh
  mh_rho_s <- min(a_rho[, "ess"]) / t_mh
  b_eta_warm <- min(b_eta[, "ess"]) / (t_warm + t_samp)
  b_sds_warm <- min(b_sds[, "ess"]) / (t_warm + t_samp)
  b_eta_samp <- min(b_eta[, "ess"]) / t_samp
  b_sds_samp <- min(b_sds[, "ess"]) / t_samp
  out[[nm]] <- data.frame(
    model = nm,
    brms_compile_s = t_compile, brms_warmup_s = t_warm, brms_sample_s = t_samp,
    brms_divergent = divergent,
    brms_ess_eta = min(b_eta[, "ess"]), brms_ess_sds = min(b_sds[, "ess"]),
    morvane_s = t_mh, morvane_ess_eta = min(a_eta[, "ess"]), morvane_ess_rho = min(a_rho[, "ess"]),
    # ESS per second, brms timed over warm-up and sampling ...
    ratio_eta = mh_eta_s / b_eta_warm, ratio_rho = mh_rho_s / b_sds_warm,
    # ... and over its sampling phase alone, the kindest reading for brms.
    ratio_eta_sampling_only = mh_eta_s / b_eta_samp,
    ratio_rho_sampling_only = mh_rho_s / b_sds_samp
  )
  cat(sprintf(paste0("\n%s: brms compile %.1f s, warm-up %.1f s, sampling %.1f s (4 chains), ",
                     "%d divergent; morvane %.2f CPU s\n"),
              nm, t_compile, t_warm, t_samp, divergent, t_mh))
  cat(sprintf("  min bulk ESS/s, linear predictor: morvane %.0f, brms %.2f (%.2f sampling only)\n",
              mh_eta_s, b_eta_warm, b_eta_samp))
  cat(sprintf("  min bulk ESS/s, smoothing:        morvane %.0f, brms %.2f (%.2f sampling only)\n",
              mh_rho_s, b_sds_warm, b_sds_samp))
  cat(sprintf(paste0("  linear predictor at 20 rows: max |z| %.2f, max |difference| %.3f ",
                     "posterior sds, sd ratio %.3f to %.3f\n"),
              max(abs(z)), max(abs(comparisons[[nm]]$diff_in_sd)), min(sd_ratio), max(sd_ratio)))
}
cat("\n")
print(format(do.call(rbind, out), digits = 3), row.names = FALSE)
cat("\n")
print(format(do.call(rbind, comparisons), digits = 3), row.names = FALSE)
