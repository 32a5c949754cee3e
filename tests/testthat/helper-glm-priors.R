# Calls of stan_glm() with the priors besides normal(), on real data sets,
# for the comparison of mh_glm()'s posteriors with rstanarm's (the tests,
# and bench/bench-priors.R, which sources this file). `priors` are
# expressions evaluated with either package's constructors.
prior_reference_cases <- function() {
  list(
    t_gaussian = list(formula = mpg ~ wt + hp, data = quote(mtcars), family = quote(gaussian()),
                      priors = alist(prior = student_t(3, 0, 2.5, autoscale = TRUE),
                                     prior_intercept = cauchy(0, 10))),
    laplace_logit = list(formula = am ~ wt + hp, data = quote(mtcars),
                         family = quote(binomial()),
                         priors = alist(prior = laplace(0, 1, autoscale = TRUE))),
    lasso_poisson = list(formula = carb ~ wt + hp + qsec, data = quote(mtcars),
                         family = quote(poisson()),
                         priors = alist(prior = lasso(1, 0, 1, autoscale = TRUE))),
    laplace_QR = list(formula = mpg ~ wt + hp + qsec, data = quote(mtcars),
                      family = quote(gaussian()),
                      priors = alist(prior = laplace(0, 0.5, autoscale = TRUE), QR = TRUE)),
    sigma_normal = list(formula = mpg ~ wt, data = quote(mtcars), family = quote(gaussian()),
                        priors = alist(prior_aux = normal(0, 1, autoscale = TRUE))),
    gamma_t = list(formula = Volume ~ log(Girth) + log(Height), data = quote(datasets::trees),
                   family = quote(Gamma(link = "log")),
                   priors = alist(prior = cauchy(0, 1), prior_aux = student_t(3, 0, 50))),
    nb_t = list(formula = Days ~ Sex + Age, data = quote(MASS::quine),
                family = quote(rstanarm::neg_binomial_2()),
                priors = alist(prior = student_t(5, 0, 1), prior_intercept = student_t(4, 2, 2),
                               prior_aux = normal(0, 10))),
    sigma_cauchy = list(formula = mpg ~ wt + qsec, data = quote(mtcars),
                        family = quote(gaussian()), priors = alist(prior_aux = cauchy(0, 5))),
    esoph_lasso = list(formula = cbind(ncases, ncontrols) ~ unclass(agegp) + unclass(alcgp) +
                         unclass(tobgp), data = quote(datasets::esoph),
                       family = quote(binomial()),
                       priors = alist(prior = lasso(2, 0, 0.5))),
    prior_PD = list(formula = mpg ~ wt, data = quote(mtcars), family = quote(gaussian()),
                    priors = alist(prior = student_t(5, 0, 2), prior_PD = TRUE))
  )
}

# One case run by stan_glm() and by mh_glm() with the same seed: the z
# scores of the difference of the posterior means (by both Monte Carlo
# errors), the ratios of the posterior sds, and each side's seconds and
# bulk effective sample sizes.
compare_with_stan_glm <- function(cs, seed = 1, iter = 2000, chains = 4) {
  data <- eval(cs$data)
  priors <- function(ns) lapply(cs$priors, function(e) eval(e, asNamespace(ns)))
  family <- eval(cs$family)
  st_time <- system.time(st <- suppressWarnings(do.call(rstanarm::stan_glm, c(
    list(cs$formula, data = data, family = family, chains = chains, iter = iter,
         refresh = 0, seed = seed), priors("rstanarm")))))[["elapsed"]]
  mh_time <- system.time(mh <- suppressWarnings(do.call(mh_glm, c(
    list(cs$formula, data = data, family = family, chains = chains, iter = iter,
         seed = seed), priors("morvane")))))[["elapsed"]]
  b <- draws_moments(morvane_array(mh))
  a <- draws_moments(as.array(st))
  common <- intersect(rownames(b), rownames(a))
  a <- a[common, , drop = FALSE]
  b <- b[common, , drop = FALSE]
  ess <- function(arr) min(apply(arr, 3L, posterior::ess_bulk))
  list(parameter = common,
       z = unname((a[, "mean"] - b[, "mean"]) / sqrt(a[, "mcse_mean"]^2 + b[, "mcse_mean"]^2)),
       sd_ratio = unname(b[, "sd"] / a[, "sd"]),
       seconds = c(stan = st_time, mh = mh_time),
       min_ess = c(stan = ess(as.array(st)[, , common, drop = FALSE]),
                   mh = ess(morvane_array(mh)[, , common, drop = FALSE])))
}
