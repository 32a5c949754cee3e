# Calls of rstanarm's stan_glm() on real data sets, as a stan_glm() user
# writes them after library(rstanarm): bench/bench-rename.R runs each with
# stan_glm() and renamed to mh_glm() and compares the posteriors, and
# test-rename.R checks that each runs renamed.
# The links are the canonical ones; rows for the other links (binomial probit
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
