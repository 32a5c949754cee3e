# A stan_glm() call runs here once its name is changed to mh_glm(): the
# names it uses besides the priors are exported.

test_that("neg_binomial_2() is the negative binomial with its size sampled", {
  skip_if_not_installed("MASS")
  withr::local_options(morvane.warn_mixing = FALSE)
  fit <- eval(quote(mh_glm(Days ~ Sex + Age, family = neg_binomial_2(), data = MASS::quine,
                           iter = 300, chains = 2, seed = 4)), exports_env("morvane"))
  expect_identical(fit$aux, "reciprocal_dispersion")
  expect_identical(family(fit)$family, "neg_binomial_2")
  by_name <- mh_glm(Days ~ Sex + Age, family = "nb", data = MASS::quine, iter = 300,
                    chains = 2, seed = 4)
  expect_identical(fit$draws, by_name$draws)
  expect_error(neg_binomial_2("sqrt"), "needs the log link, not sqrt", class = "error")
  expect_error(neg_binomial_2(c("log", "log")), "`link` must be a link name")
})

test_that("stan_glm()'s sampler settings rename: thin as in Stan, Stan's controls ignored", {
  withr::local_options(morvane.warn_mixing = FALSE)
  # Stan keeps ceiling((iter - warmup) / thin) draws per chain.
  cases <- list(list(iter = 400, warmup = NULL, thin = 2, kept = 100),
                list(iter = 401, warmup = 100, thin = 3, kept = 101),
                list(iter = 400, warmup = NULL, thin = 1, kept = 200))
  for (cs in cases) {
    fit <- do.call(mh_glm, c(list(mpg ~ wt, data = mtcars, chains = 2, iter = cs$iter,
                                  thin = cs$thin, seed = 1), list(warmup = cs$warmup)))
    expect_identical(fit$settings$n_draws, as.integer(cs$kept))
    expect_identical(fit$settings$thin, as.integer(cs$thin))
  }
  plain <- mh_glm(mpg ~ wt, data = mtcars, chains = 2, iter = 400, seed = 1)
  stan_args <- mh_glm(mpg ~ wt, data = mtcars, chains = 2, iter = 400, seed = 1,
                      control = list(adapt_delta = 0.99, max_treedepth = 12), init_r = 1,
                      init = 0, diagnostic_file = "", sample_file = "", save_warmup = FALSE)
  expect_identical(stan_args$draws, plain$draws)
})

test_that("the stan_glm() calls of the reference table run renamed", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("lme4")
  withr::local_options(morvane.warn_mixing = FALSE)
  # stan_glm()'s parameters in each (its mean_PPD left out), the auxiliary
  # parameter included
  n_pars <- c(birthwt_t_QR = 8, pima_laplace_subset = 6, quine_nb = 8, cabbages_gaussian = 6,
              cabbages_gamma_weights = 4, esoph_cbind = 12, esoph_proportion = 3,
              warpbreaks_QR = 6, insurance_offset = 10, insurance_offset_term = 8,
              melanoma_QR = 5, airquality_defaults_QR = 5, verbagg_subset = 6)
  expect_setequal(names(rename_cases()), names(n_pars))
  for (nm in names(rename_cases())) {
    call <- rename_cases()[[nm]]
    call[[1L]] <- quote(mh_glm)
    call$iter <- 200
    call$chains <- 1
    call$seed <- 1
    fit <- eval(call, exports_env("morvane"))
    expect_identical(ncol(fit$draws), as.integer(n_pars[[nm]]), label = nm)
    expect_true(all(is.finite(fit$draws)), label = nm)
  }
})
