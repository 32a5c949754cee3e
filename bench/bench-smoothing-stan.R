# mh_gam(smoothing = "sampled") against NUTS (rstan) on the same joint
# density: the same penalties, the same priors, written as a small Stan
# program (tests/testthat/helper-smoothing-stan.R, shared with
# test-smoothing-stan.R), its penalised coefficients non-centred so that NUTS
# has no funnel to diverge in. For a poisson and a binomial GAM with two
# smooths, one of them a te(): z-scores of the posterior means of every log
# smoothing parameter and of the linear predictor at 20 rows, the ratio of
# their sds, NUTS's divergent transitions, and the minimum bulk ESS per
# second of each sampler (4 chains each, one after another; Stan's compile
# time apart).
#
#   Rscript bench/bench-smoothing-stan.R [--quick]
#
# Needs rstan and posterior. rstan compiles against BH's boost headers; where
# BH ships without them (as Debian's does, pointing at libboost-dev), set up
# a library of your own whose BH include directory holds them and name it in
# MORVANE_STAN_BH_LIBRARY, for example:
#
#   mkdir -p /tmp/lib-stan && cp -r "$(Rscript -e 'cat(find.package("BH"))')" /tmp/lib-stan/
#   mkdir -p /tmp/lib-stan/BH/include && ln -s /usr/include/boost /tmp/lib-stan/BH/include/boost
#   MORVANE_STAN_BH_LIBRARY=/tmp/lib-stan Rscript bench/bench-smoothing-stan.R
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
n_draws <- if (quick) 2500L else 10000L
stan_draws <- if (quick) 1000L else 3000L
suppressPackageStartupMessages({
  library(morvane)
  library(mgcv)
})
for (pkg in c("rstan", "posterior")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("bench-smoothing-stan.R needs ", pkg, ".")
}
root <- if (file.exists("tests/testthat/helper-smoothing-stan.R")) "." else ".."
ref_env <- new.env(parent = asNamespace("morvane"))
sys.source(file.path(root, "tests/testthat/helper-smoothing-stan.R"), envir = ref_env)
bh <- ref_env$stan_reference_bh_library()
if (is.null(bh)) stop("no BH with boost's headers: set MORVANE_STAN_BH_LIBRARY (see the header).")

fits <- ref_env$stan_reference_fits(n = 600L)
rows <- round(seq(1, 600, length.out = 20))

cpu <- function() sum(proc.time()[1:2])
t0 <- cpu()
sm <- ref_env$stan_reference_model(bh)
cat(sprintf("Stan compile: %.1f CPU s; %d cores\n", cpu() - t0, parallel::detectCores()))

out <- list()
for (nm in names(fits)) {
  ref <- ref_env$stan_reference_data(fits[[nm]])
  set.seed(1)
  a <- ref_env$morvane_reference_draws(fits[[nm]], ref, rows, n_draws)
  b <- ref_env$stan_reference_draws(sm, ref, rows, stan_draws, seed = 1L, adapt_delta = 0.99)
  cmp <- ref_env$reference_comparison(a$draws, b$draws, a$names)
  m <- ref$data$m
  cat(sprintf(paste0("%s: morvane %d x 4 draws, %.1f CPU s, min bulk ESS %.0f (%.0f / s); ",
                     "Stan %d x 4, %.1f CPU s, min bulk ESS %.0f (%.1f / s), %d divergent; ",
                     "ratio %.0f x\n"),
              nm, n_draws, a$seconds, a$ess, a$ess / a$seconds, stan_draws, b$seconds, b$ess,
              b$ess / b$seconds, as.integer(b$divergences),
              (a$ess / a$seconds) / (b$ess / b$seconds)))
  eta <- seq_len(nrow(cmp)) > m
  cat(sprintf("  rho: max |z| %.2f, sd ratios %.3f to %.3f; eta: max |z| %.2f, sd ratios %.3f to %.3f\n",
              max(abs(cmp$z[!eta])), min(cmp$sd_ratio[!eta]), max(cmp$sd_ratio[!eta]),
              max(abs(cmp$z[eta])), min(cmp$sd_ratio[eta]), max(cmp$sd_ratio[eta])))
  out[[nm]] <- cbind(model = nm, cmp[!eta, ])
}
print(do.call(rbind, out), row.names = FALSE, digits = 3)
