# Calls of rstanarm's stan_glm() on real data sets, each run as written and
# again with its name changed to mh_glm() and nothing else: the prior
# constructors and the family functions are looked up among the exports of
# rstanarm, then of morvane, so a name rstanarm has and this package lacks
# fails here as it would for a user. For each call: the largest |z| of the
# difference of the posterior means (by both Monte Carlo errors), the range
# of the ratios of the posterior sds (mh_glm's over stan_glm's), and
# whether every parameter of stan_glm's was found among mh_glm's.
#
#   Rscript bench/bench-rename.R [iter per chain, default 2000] [case regex] [seed, default 1]
#
# Needs rstanarm (it is skipped without it), MASS and lme4. The machine may
# be shared: the seconds include waits; the agreement columns do not
# depend on them.
args <- commandArgs(trailingOnly = TRUE)
iter <- if (length(args) >= 1L) as.integer(args[[1]]) else 2000L
only <- if (length(args) >= 2L) args[[2]] else "."
seed <- if (length(args) >= 3L) as.integer(args[[3]]) else 1L
if (!requireNamespace("rstanarm", quietly = TRUE)) {
  cat("rstanarm is not installed: skipped.\n")
  quit(save = "no")
}
suppressPackageStartupMessages(requireNamespace("morvane"))

# The calls as a stan_glm() user writes them after library(rstanarm). The
# links are the canonical ones; rows for the other links (binomial probit
# or cloglog on birthwt, poisson sqrt on warpbreaks, gaussian log on
# cabbages) go here once mh_glm() takes them.
rename_cases <- function() {
  list(
    birthwt_t_QR = quote(stan_glm(
      low ~ age + lwt + factor(race) + smoke + ht + ui, family = binomial(),
      data = MASS::birthwt, prior = student_t(7, 0, 2.5), prior_intercept = normal(0, 5),
      QR = TRUE)),
    pima_laplace_subset = quote(stan_glm(
      type ~ npreg + glu + bmi + ped + age, family = binomial(), data = MASS::Pima.tr,
      subset = age < 50, prior = laplace(0, 1))),
    quine_nb = quote(stan_glm(
      Days ~ Sex + Age + Eth + Lrn, family = neg_binomial_2(), data = MASS::quine,
      prior = normal(0, 1), prior_aux = exponential(0.5))),
    cabbages_gaussian = quote(stan_glm(
      VitC ~ HeadWt + Cult + Date, family = gaussian(), data = MASS::cabbages,
      prior = cauchy(0, 2.5), prior_aux = student_t(3, 0, 10))),
    cabbages_gamma_weights = quote(stan_glm(
      VitC ~ HeadWt + Cult, family = Gamma(link = "log"), data = MASS::cabbages,
      weights = HeadWt, prior = normal(0, 0.5), prior_aux = cauchy(0, 5))),
    esoph_cbind = quote(stan_glm(
      cbind(ncases, ncontrols) ~ agegp + alcgp + tobgp, family = binomial(),
      data = datasets::esoph, prior = normal(0, 1), prior_intercept = student_t(3, 0, 5))),
    esoph_proportion = quote(stan_glm(
      ncases / (ncases + ncontrols) ~ unclass(agegp) + unclass(alcgp),
      weights = ncases + ncontrols, family = binomial(), data = datasets::esoph,
      prior = lasso(1, 0, 1))),
    warpbreaks_QR = quote(stan_glm(
      breaks ~ wool * tension, family = poisson(), data = datasets::warpbreaks,
      prior = normal(0, 1), prior_intercept = student_t(3, 3, 2), QR = TRUE)),
    insurance_offset = quote(stan_glm(
      Claims ~ District + Group + Age, offset = log(Holders), family = poisson(),
      data = MASS::Insurance, prior = normal(0, 0.5))),
    insurance_offset_term = quote(stan_glm(
      Claims ~ District + Age + offset(log(Holders)), family = neg_binomial_2(),
      data = MASS::Insurance, subset = Group != "<1l", prior = student_t(5, 0, 1))),
    melanoma_QR = quote(stan_glm(
      I(status == 1) ~ log(thickness) + ulcer + sex + age, family = binomial(),
      data = MASS::Melanoma, prior = normal(0, 0.3), QR = TRUE)),
    airquality_defaults_QR = quote(stan_glm(
      Ozone ~ Solar.R + Wind + Temp, family = Gamma(link = "log"),
      data = datasets::airquality, QR = TRUE)),
    verbagg_subset = quote(stan_glm(
      r2 ~ Anger + Gender + btype + situ, family = binomial(), data = lme4::VerbAgg,
      subset = mode == "want", prior = student_t(4, 0, 1)))
  )
}

# The exported functions of a package, in front of the base packages only:
# what a user who attached that package alone can call.
exports_env <- function(pkg) {
  nms <- getNamespaceExports(pkg)
  list2env(stats::setNames(lapply(nms, getExportedValue, ns = pkg), nms), parent = globalenv())
}

moments <- function(arr) {
  d <- posterior::as_draws_array(arr)
  s <- posterior::summarise_draws(d, mean = mean, sd = stats::sd,
                                  mcse_mean = posterior::mcse_mean)
  m <- as.matrix(s[, -1])
  rownames(m) <- s$variable
  m
}

mh_array <- function(fit) {
  k <- fit$settings$chains
  arr <- array(NA_real_, c(fit$settings$n_draws, k, ncol(fit$draws)),
               dimnames = list(NULL, NULL, colnames(fit$draws)))
  for (j in seq_len(k)) arr[, j, ] <- fit$draws[fit$chain == j, , drop = FALSE]
  arr
}

run_case <- function(call) {
  call$chains <- 4L
  call$iter <- iter
  call$seed <- seed
  call$refresh <- 0L
  st_time <- system.time(st <- suppressWarnings(eval(call, exports_env("rstanarm"))))
  renamed <- call
  renamed[[1L]] <- quote(mh_glm)
  mh_time <- system.time(mh <- tryCatch(suppressWarnings(eval(renamed, exports_env("morvane"))),
                                        error = function(e) e))
  if (inherits(mh, "error")) {
    return(data.frame(pars = NA, found = NA, max_abs_z = NA, sd_ratio_min = NA,
                      sd_ratio_max = NA, stan_s = NA, mh_s = NA,
                      error = conditionMessage(mh)))
  }
  a <- moments(as.array(st))
  b <- moments(mh_array(mh))
  a <- a[rownames(a) != "mean_PPD", , drop = FALSE]
  common <- intersect(rownames(a), rownames(b))
  z <- (a[common, "mean"] - b[common, "mean"]) /
    sqrt(a[common, "mcse_mean"]^2 + b[common, "mcse_mean"]^2)
  sd_ratio <- b[common, "sd"] / a[common, "sd"]
  data.frame(pars = nrow(a), found = length(common), max_abs_z = round(max(abs(z)), 2),
             sd_ratio_min = round(min(sd_ratio), 3), sd_ratio_max = round(max(sd_ratio), 3),
             stan_s = round(st_time[["elapsed"]], 2), mh_s = round(mh_time[["elapsed"]], 2),
             error = "")
}

options(width = 150)
cat("cores:", parallel::detectCores(), " iter per chain:", iter, " chains: 4  seed:", seed,
    " rstanarm",
    format(utils::packageVersion("rstanarm")), "\n\n")
cases <- rename_cases()
cases <- cases[grepl(only, names(cases))]
rows <- lapply(names(cases), function(nm) {
  row <- cbind(case = nm, run_case(cases[[nm]]))
  print(row, row.names = FALSE)
  row
})
tab <- do.call(rbind, rows)
tab$ok <- with(tab, !is.na(max_abs_z) & found == pars & max_abs_z < 4 &
                 sd_ratio_min > 0.9 & sd_ratio_max < 1.1)
cat("\n")
print(tab, row.names = FALSE)
