# A stan_glm() call runs here once its name is changed to mh_glm(): the
# names it uses besides the priors are exported.

# The exports of morvane alone, in front of the base packages: what a user
# who attached this package (and not rstanarm) can call.
morvane_exports <- function() {
  nms <- getNamespaceExports("morvane")
  list2env(stats::setNames(lapply(nms, getExportedValue, ns = "morvane"), nms),
           parent = globalenv())
}

test_that("neg_binomial_2() is the negative binomial with its size sampled", {
  skip_if_not_installed("MASS")
  withr::local_options(morvane.warn_mixing = FALSE)
  fit <- eval(quote(mh_glm(Days ~ Sex + Age, family = neg_binomial_2(), data = MASS::quine,
                           iter = 300, chains = 2, seed = 4)), morvane_exports())
  expect_identical(fit$aux, "reciprocal_dispersion")
  expect_identical(family(fit)$family, "neg_binomial_2")
  by_name <- mh_glm(Days ~ Sex + Age, family = "nb", data = MASS::quine, iter = 300,
                    chains = 2, seed = 4)
  expect_identical(fit$draws, by_name$draws)
  expect_error(neg_binomial_2("sqrt"), "needs the log link, not sqrt", class = "error")
  expect_error(neg_binomial_2(c("log", "log")), "`link` must be a link name")
})
