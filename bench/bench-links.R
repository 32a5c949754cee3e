# mh_glm() under the non-canonical links and the inverse gaussian against
# rstanarm's stan_glm() under the same calls, in one run: for each case,
# the largest |z| of the difference of the posterior means (by both Monte
# Carlo errors), the range of the ratios of the posterior sds, and each
# side's smallest bulk effective sample size per second of the whole call
# with their ratio.
#
#   Rscript bench/bench-links.R [iter per chain, default 2000]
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

link_cases <- list(
  probit_birthwt = list(formula = low ~ age + lwt + smoke, data = quote(MASS::birthwt),
                        family = quote(binomial(link = "probit"))),
  cloglog_esoph = list(formula = cbind(ncases, ncontrols) ~ unclass(agegp) + unclass(alcgp),
                       data = quote(datasets::esoph), family = quote(binomial(link = "cloglog"))),
  cauchit_mtcars = list(formula = am ~ wt, data = quote(mtcars),
                        family = quote(binomial(link = "cauchit"))),
  sqrt_warpbreaks = list(formula = breaks ~ wool + tension, data = quote(datasets::warpbreaks),
                         family = quote(poisson(link = "sqrt"))),
  identity_warpbreaks = list(formula = breaks ~ wool + tension,
                             data = quote(datasets::warpbreaks),
                             family = quote(poisson(link = "identity"))),
  gamma_inverse_trees = list(formula = Volume ~ Girth, data = quote(datasets::trees),
                             family = quote(Gamma(link = "inverse"))),
  gamma_identity_trees = list(formula = Volume ~ Girth + Height, data = quote(datasets::trees),
                              family = quote(Gamma(link = "identity"))),
  gaussian_log_mtcars = list(formula = mpg ~ wt + hp, data = quote(mtcars),
                             family = quote(gaussian(link = "log"))),
  inverse_gaussian_trees = list(formula = Volume ~ Girth, data = quote(datasets::trees),
                                family = quote(inverse.gaussian())),
  inverse_gaussian_log_mtcars = list(formula = mpg ~ wt + hp, data = quote(mtcars),
                                     family = quote(inverse.gaussian(link = "log"))),
  nb_sqrt_quine = list(formula = Days ~ Sex + Age, data = quote(MASS::quine),
                       family = quote(rstanarm::neg_binomial_2(link = "sqrt"))),
  # Under a link that bounds the mean, stan_glm() places prior_intercept
  # otherwise (it shrinks the smallest fitted mean towards 0), where
  # mh_glm() keeps it on the intercept of the centred predictors as for
  # every family: the posteriors agree with a flat prior there.
  identity_warpbreaks_flat = list(formula = breaks ~ wool + tension,
                                  data = quote(datasets::warpbreaks),
                                  family = quote(poisson(link = "identity")),
                                  priors = alist(prior_intercept = NULL)),
  gamma_identity_trees_flat = list(formula = Volume ~ Girth + Height,
                                   data = quote(datasets::trees),
                                   family = quote(Gamma(link = "identity")),
                                   priors = alist(prior_intercept = NULL)))

cat("cores:", parallel::detectCores(), " iter per chain:", iter, " chains: 4\n\n")
rows <- lapply(names(link_cases), function(nm) {
  cs <- link_cases[[nm]]
  if (is.null(cs$priors)) cs$priors <- list()
  cmp <- tryCatch(compare_with_stan_glm(cs, seed = 1, iter = iter),
                  error = function(e) conditionMessage(e))
  if (is.character(cmp)) {
    return(data.frame(case = nm, pars = NA, max_abs_z = NA, sd_ratio_min = NA,
                      sd_ratio_max = NA, stan_ess_per_s = NA, mh_ess_per_s = NA, ratio = NA,
                      note = substr(cmp, 1, 60)))
  }
  eps <- cmp$min_ess / cmp$seconds
  data.frame(case = nm, pars = length(cmp$z), max_abs_z = round(max(abs(cmp$z)), 2),
             sd_ratio_min = round(min(cmp$sd_ratio), 3),
             sd_ratio_max = round(max(cmp$sd_ratio), 3),
             stan_ess_per_s = round(eps[["stan"]]), mh_ess_per_s = round(eps[["mh"]]),
             ratio = round(eps[["mh"]] / eps[["stan"]], 1), note = "")
})
print(do.call(rbind, rows), row.names = FALSE)
