# mh_glm()'s priors besides normal() against rstanarm's stan_glm() under the
# same calls, in one run: for each case of prior_reference_cases()
# (tests/testthat/helper-glm-priors.R: t, Cauchy, Laplace and lasso priors
# on the coefficients and the intercept, with QR, normal, t and Cauchy
# priors on the auxiliary parameter, prior_PD), the largest |z| of the
# difference of the posterior means (by both Monte Carlo errors), the range
# of the ratios of the posterior sds, and each side's smallest bulk
# effective sample size per second of the whole call with their ratio.
#
#   Rscript bench/bench-priors.R [iter per chain, default 2000]
#
# Needs rstanarm. The machine may be shared: the times include waits; the
# agreement columns do not depend on them.
args <- commandArgs(trailingOnly = TRUE)
iter <- if (length(args)) as.integer(args[[1]]) else 2000L
suppressPackageStartupMessages({
  library(morvane)
  requireNamespace("rstanarm")
})
root <- if (file.exists("tests/testthat/helper-glm-priors.R")) "." else ".."
sys.source(file.path(root, "tests/testthat/helper-glm-priors.R"), envir = environment())
sys.source(file.path(root, "tests/testthat/helper-glm.R"), envir = environment())
options(width = 150)
cat("cores:", parallel::detectCores(), " iter per chain:", iter, " chains: 4\n\n")
rows <- lapply(names(prior_reference_cases()), function(nm) {
  cmp <- compare_with_stan_glm(prior_reference_cases()[[nm]], seed = 1, iter = iter)
  eps <- cmp$min_ess / cmp$seconds
  data.frame(case = nm, pars = length(cmp$z), max_abs_z = round(max(abs(cmp$z)), 2),
             sd_ratio_min = round(min(cmp$sd_ratio), 3),
             sd_ratio_max = round(max(cmp$sd_ratio), 3),
             stan_ess_per_s = round(eps[["stan"]]), mh_ess_per_s = round(eps[["mh"]]),
             ratio = round(eps[["mh"]] / eps[["stan"]], 1))
})
print(do.call(rbind, rows), row.names = FALSE)
