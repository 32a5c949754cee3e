test_that("as.array and the posterior formats hold the draws in chain and iteration order", {
  x <- eco_pois_run(chains = 3, n_draws = 40)
  a <- as.array(x)
  expect_identical(dim(a), c(40L, 3L, 3L))
  expect_identical(names(dimnames(a)), c("iteration", "chain", "variable"))
  expect_identical(dimnames(a)$variable, colnames(x$draws))
  for (k in 1:3) expect_identical(a[, k, ], unname(as.matrix(x, chains = k)) |>
                                    `dimnames<-`(dimnames(a)[c(1, 3)]))
  expect_identical(as.array(x, pars = "x2")[, 2, 1], unname(x$draws[x$chain == 2, "x2"]) |>
                     stats::setNames(as.character(1:40)))

  skip_if_not_installed("posterior")
  da <- posterior::as_draws(x)
  expect_s3_class(da, "draws_array")
  expect_identical(unclass(da)[, , ], unclass(a))
  df <- posterior::as_draws_df(x)
  expect_identical(df$.chain, x$chain)
  expect_identical(df$.iteration, rep(1:40, 3))
  expect_identical(df$x1, unname(x$draws[, "x1"]))
  dm <- posterior::as_draws_matrix(x)
  expect_identical(unname(unclass(dm)[, ]), unname(x$draws))
  expect_identical(posterior::chain_ids(dm), 1:3)
  expect_identical(posterior::as_draws_list(x)[[2]]$x2, unname(x$draws[x$chain == 2, "x2"]))
  expect_identical(posterior::variables(posterior::as_draws_rvars(x)), colnames(x$draws))
  s <- posterior::summarise_draws(x)
  expect_identical(s$variable, colnames(x$draws))
  expect_equal(as.numeric(s$mean), unname(colMeans(x$draws)))
})

test_that("bayesplot's mcmc functions take a result and its array", {
  skip_if_not_installed("bayesplot")
  x <- eco_pois_run(n_draws = 50)
  p <- bayesplot::mcmc_trace(x, pars = c("x1", "x2"))
  expect_s3_class(p, "ggplot")
  expect_identical(sort(unique(as.character(p$data$parameter))), c("x1", "x2"))
  expect_identical(nrow(p$data), 2L * 100L)
  expect_s3_class(bayesplot::mcmc_areas(as.array(x)), "ggplot")
})

test_that("an incomplete run's chains are cut to the shortest in the array", {
  x <- eco_pois_run(chains = 2, n_draws = 30)
  keep <- c(which(x$chain == 1), which(x$chain == 2)[1:12])
  x$draws <- x$draws[keep, ]
  x$chain <- x$chain[keep]
  x$incomplete <- TRUE
  a <- as.array(x)
  expect_identical(dim(a), c(12L, 2L, 3L))
  expect_identical(unname(a[, 1, ]), unname(x$draws[1:12, ]))
  expect_identical(unname(a[, 2, ]), unname(x$draws[31:42, ]))
  expect_s3_class(summary(x), "summary.morvane_mh")
})

test_that("coef, vcov and nobs are the posterior moments and the data size", {
  x <- eco_pois_run()
  expect_identical(coef(x), colMeans(x$draws))
  expect_identical(vcov(x), stats::cov(x$draws))
  expect_identical(dimnames(vcov(x)), list(colnames(x$draws), colnames(x$draws)))
  expect_identical(nobs(x), 60L)
  x$model$weights[1:5] <- 0
  expect_identical(nobs(x), 55L)
  set.seed(1)
  cb <- mh_sample_loglik(function(b) -sum(b^2), mode = c(a = 0, b = 0), V = diag(2), n_draws = 20,
                         chains = 1L, df = 10, rw_scale = 0)
  expect_error(nobs(cb), "nobs\\(\\) applies to results of mh_sample\\(\\) and mh_gam\\(\\)")
})

test_that("`pars` picks coefficients by name, regular expression or position", {
  x <- eco_pois_run(n_draws = 40)
  sel <- function(pars) rownames(summary(x, pars = pars)$table)
  expect_identical(sel("x2"), "x2")
  expect_identical(sel("^x"), c("x1", "x2"))
  expect_identical(sel(c("(Intercept)", "x2")), c("(Intercept)", "x2")) # a name, not a regex
  expect_identical(sel(c(3, 1)), c("x2", "(Intercept)"))
  bad <- list(
    list("z", "`pars` element \"z\" matches no coefficient name"),
    list("(", "`pars` element \"\\(\" is neither a coefficient name nor a valid regular"),
    list(4, "`pars` must hold coefficient positions between 1 and 3"),
    list(NA_character_, "`pars` must be coefficient names or regular expressions"),
    list(TRUE, "`pars` must be coefficient names or regular expressions")
  )
  for (b in bad) expect_error(summary(x, pars = b[[1]]), b[[2]], label = deparse(b[[1]]))
  # regex_pars are regular expressions only, added to the names of `pars`.
  sel2 <- function(...) rownames(summary(x, ...)$table)
  expect_identical(sel2(regex_pars = "2$"), "x2")
  expect_identical(sel2(pars = "(Intercept)", regex_pars = "^x"), c("(Intercept)", "x1", "x2"))
  expect_error(summary(x, regex_pars = "zz"), "`regex_pars` element \"zz\" matches no")
  expect_identical(dimnames(as.array(x, regex_pars = "1$"))[[3]], "x1")
})

test_that("a smooth's label in `pars` picks its coefficients, as an exact name would", {
  x <- eco_pois_run(n_draws = 20)
  colnames(x$draws) <- c("(Intercept)", "s(x).1", "s(x).2")
  x$diagnostics <- NULL
  sel <- function(...) rownames(summary(x, ...)$table)
  expect_identical(sel(pars = "s(x)"), c("s(x).1", "s(x).2"))
  expect_identical(sel(pars = "s(x).2"), "s(x).2")
  expect_identical(rownames(rstantools::posterior_interval(x, pars = "s(x)")),
                   c("s(x).1", "s(x).2"))
  expect_identical(colnames(as.matrix(x, pars = "s(x)")), c("s(x).1", "s(x).2"))
  expect_identical(sel(regex_pars = "^s\\(x\\)"), c("s(x).1", "s(x).2"))
  expect_identical(names(as.data.frame(x, regex_pars = "1$")), "s(x).1")
  skip_if_not_installed("posterior")
  expect_identical(names(bayesplot::rhat(x, pars = "s(x)")), c("s(x).1", "s(x).2"))
  expect_identical(names(bayesplot::neff_ratio(x, regex_pars = "2$")), "s(x).2")
})

test_that("the printed summary keeps digits, names its scale and fits the width", {
  withr::local_options(morvane.warn_mixing = FALSE, width = 80)
  set.seed(5)
  g <- mh_glm(mpg ~ wt, data = mtcars, n_draws = 40, chains = 1)
  out2 <- capture.output(print(summary(g, digits = 2)))
  out5 <- capture.output(print(summary(g, digits = 5)))
  wt_cell <- function(out) strsplit(trimws(grep("^wt ", out, value = TRUE)), " +")[[1]][2]
  expect_identical(wt_cell(out2), format(signif(mean(g$draws[, "wt"]), 2)))
  expect_identical(wt_cell(out5), format(signif(mean(g$draws[, "wt"]), 5)))
  expect_match(out2[1], sprintf("sigma\\^2 \\(posterior mean\\) %s$",
                                format(signif(mean(g$draws[, "sigma"]^2), 2))))
  set.seed(5)
  gam <- mh_glm(mpg ~ wt, data = mtcars, family = Gamma(link = "log"), n_draws = 40,
                chains = 1)
  expect_match(capture.output(print(summary(gam)))[1], "1/shape \\(posterior mean\\)")
  x <- eco_pois_run(n_draws = 20)
  expect_match(capture.output(print(summary(x)))[1], "scale 1 \\(fixed\\)$")
  expect_error(summary(g, digits = 0), "`digits` must be a whole number")

  # Many coefficients with long names: one line each, none wider than 80.
  set.seed(6)
  n <- 200
  p <- 30
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  colnames(X) <- c("(Intercept)", sprintf("te(HEIGHT,WEIGHT).%d", seq_len(p - 1)))
  y <- rnorm(n, X %*% rnorm(p, 0, 100))
  wide <- mh_sample(X, y, "gaussian", scale = 1, n_draws = 40, chains = 2, df = 10,
                    rw_scale = 0)
  out <- capture.output(print(summary(wide)))
  expect_lte(max(nchar(out)), 80)
  expect_length(grep("^te\\(HEIGHT,WEIGHT\\)\\.[0-9]+ ", out), p - 1)
  expect_length(out, 4L + 1L + p)
})
