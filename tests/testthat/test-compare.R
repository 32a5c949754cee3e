# Model comparison: loo_compare(), loo_model_weights(), kfold(), the
# leave-one-out predictions, logLik(), and the emmeans and shinystan hooks.

compare_data <- function(n = 60, seed = 3) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = rnorm(n),
                  g = factor(sample(letters[1:3], n, replace = TRUE)))
  d$y <- rpois(n, exp(0.3 + 0.6 * d$x + 0.8 * (d$g == "b")))
  d
}

compare_fits <- function(d = compare_data()) {
  withr::local_options(morvane.warn_mixing = FALSE)
  set.seed(1)
  list(small = mh_glm(y ~ x, family = poisson, data = d, n_draws = 400, chains = 2),
       big = mh_glm(y ~ x + z + g, family = poisson, data = d, n_draws = 400, chains = 2))
}

test_that("loo_compare() and loo_model_weights() of fits agree with loo's on their loo()s", {
  skip_if_not_installed("loo")
  f <- compare_fits()
  small <- f$small
  big <- f$big
  l1 <- loo::loo(small)
  l2 <- loo::loo(big)
  cmp <- loo::loo_compare(small, big)
  ref <- loo::loo_compare(list(small = l1, big = l2))
  expect_equal(unclass(cmp), unclass(ref))
  expect_identical(rownames(cmp)[1L], "big") # g matters in these data
  # A stored estimate is used as it is (here, on purpose, the other model's),
  # and loo objects may come too.
  stored <- small
  stored$loo <- l2
  expect_equal(unname(loo::loo_compare(stored, l2)[, "elpd_diff"]), c(0, 0))
  expect_equal(unclass(loo::loo_compare(small, l2)),
               unclass(loo::loo_compare(list(small = l1, l2 = l2))))
  expect_equal(unclass(suppressWarnings(loo::loo_compare(small, big, criterion = "waic"))),
               unclass(suppressWarnings(loo::loo_compare(list(small = loo::waic(small),
                                                              big = loo::waic(big))))))
  expect_output(print(loo::loo_compare(small, big, detail = TRUE)), "small: y ~ x")
  w <- loo::loo_model_weights(small, big, method = "pseudobma", BB = FALSE)
  expect_equal(unclass(w), unclass(loo::loo_model_weights(list(small = l1, big = l2),
                                                          method = "pseudobma", BB = FALSE)),
               ignore_attr = TRUE)
  expect_identical(names(w), c("small", "big"))
})

test_that("comparisons refuse what they cannot compare", {
  skip_if_not_installed("loo")
  f <- compare_fits()
  d2 <- compare_data(seed = 4)
  withr::local_options(morvane.warn_mixing = FALSE)
  other <- mh_glm(y ~ x, family = poisson, data = d2, n_draws = 200, chains = 1)
  cases <- list(
    list(quote(loo::loo_compare(f$small, other)), "not fitted to the same observations"),
    list(quote(loo::loo_compare(f$small)), "at least two models"),
    list(quote(loo::loo_compare(f$small, 3)), "argument 2 is a double vector"),
    list(quote(loo::loo_compare(f$small, f$big, criterion = "kfold")), "fit\\$kfold <- kfold"),
    list(quote(loo::loo_model_weights(f$small, other)), "not fitted to the same"),
    list(quote(loo::kfold(f$small, K = 1)), "`K` must be a single whole number of at least 2"),
    list(quote(loo::kfold(f$small, folds = rep(c(1, 3), 30))), "each used"),
    list(quote(loo::kfold(f$small, folds = 1:3)), "each of the 60 observations")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  # Weights that multiply the log-likelihood leave no predictive density.
  set.seed(2)
  X <- cbind(1, rnorm(30))
  yw <- rnorm(30)
  xw <- mh_sample(X, yw, "gaussian", weights = rep(c(1, 2), 15), n_draws = 200, chains = 1)
  expect_error(loo::kfold(xw, K = 3), "kfold\\(\\) is not available")
  expect_error(rstantools::loo_predict(xw), "not available")
})

test_that("kfold() with one observation per fold gives the exact leave-one-out density", {
  skip_if_not_installed("loo")
  # A gaussian model with a known scale and a normal prior (the penalty):
  # the leave-one-out predictive density of each observation is normal with
  # a closed form, which the refits' draws must reproduce.
  set.seed(6)
  n <- 10
  X <- cbind(1, seq(-1, 1, length.out = n))
  y <- drop(X %*% c(0.5, 1)) + rnorm(n, sd = 0.7)
  y[4] <- y[4] + 2.5 # one observation the others predict badly
  scale <- 0.49
  S <- diag(0.3, 2)
  exact <- vapply(seq_len(n), function(i) {
    Xi <- X[-i, ]
    A <- crossprod(Xi) + S
    m <- solve(A, crossprod(Xi, y[-i]))
    v <- scale * (1 + drop(X[i, ] %*% solve(A, X[i, ])))
    dnorm(y[i], sum(X[i, ] * m), sqrt(v), log = TRUE)
  }, 0)
  withr::local_options(morvane.warn_mixing = FALSE)
  set.seed(7)
  fit <- mh_sample(X, y, "gaussian", S = S, scale = scale, n_draws = 3000, chains = 2)
  set.seed(8)
  kf <- loo::kfold(fit, folds = seq_len(n), save_fits = TRUE)
  expect_s3_class(kf, c("kfold", "loo"))
  expect_equal(kf$pointwise[, "elpd_kfold"], exact, tolerance = 0.02)
  expect_equal(kf$estimates["elpd_kfold", "Estimate"], sum(exact), tolerance = 0.01)
  expect_equal(kf$estimates["kfoldic", "Estimate"], -2 * sum(kf$pointwise[, "elpd_kfold"]))
  expect_equal(attr(kf, "K"), n)
  # Each run left its fold out: its draws lean away from the outlier.
  expect_identical(kf$fits[[4]]$omitted, 4L)
  expect_gt(mean(fit$draws[, 1]) - mean(kf$fits[[4]]$fit$draws[, 1]), 0.1)
  # The same seed gives the same folds and the same refits, whether the
  # refits' chains run here or on forked processes.
  set.seed(8)
  again <- loo::kfold(fit, K = 3, cores = 1)
  set.seed(8)
  expect_identical(loo::kfold(fit, K = 3, cores = 1)$pointwise, again$pointwise)
  skip_on_os("windows")
  set.seed(8)
  expect_identical(loo::kfold(fit, K = 3, cores = 2)$pointwise, again$pointwise)
  # A run that fails says so, from a forked process as in turn.
  elsewhere <- function(fit, cores) loo::kfold(fit, K = 2, cores = cores)
  environment(elsewhere) <- globalenv() # where the call's X and y are not
  for (k in 1:2) expect_error(elsewhere(fit, k), "could not sample the model again")
})

test_that("kfold() refits mh_glm() and mh_gam() fits from their data and compares them", {
  skip_if_not_installed("loo")
  skip_if_not_installed("mgcv")
  d <- compare_data()
  d <- d[-(1:3), ] # row names that are not 1..n, and a subset in the call
  withr::local_options(morvane.warn_mixing = FALSE)
  set.seed(1)
  g1 <- mh_glm(y ~ x, family = poisson, data = d, subset = z > -2, n_draws = 300, chains = 2,
               seed = 5)
  set.seed(2)
  folds <- loo::kfold_split_random(3, nrow(g1$model$X))
  k1 <- loo::kfold(g1, folds = folds, save_fits = TRUE)
  # The held-out rows weigh 0 in the refit, the others keep their weight.
  for (k in 1:3) {
    expect_identical(k1$fits[[k]]$fit$model$weights, as.numeric(folds != k))
  }
  # The call's seed is kept: a run is the call itself with the fold's weights.
  w <- rep(1, nrow(d))
  w[match(rownames(g1$model_frame)[folds == 2], rownames(d))] <- 0
  direct <- mh_glm(y ~ x, family = poisson, data = cbind(d, w = w), weights = w,
                   subset = z > -2, n_draws = 300, chains = 2, seed = 5)
  expect_identical(k1$fits[[2]]$fit$draws, direct$draws)
  skip_on_os("windows")
  # Runs on forked processes, three folds on two, give the same estimates
  # and leave the caller's stream where the runs in turn leave it.
  set.seed(9)
  in_turn <- loo::kfold(g1, folds = folds, cores = 1)
  after <- runif(1)
  set.seed(9)
  expect_identical(loo::kfold(g1, folds = folds, cores = 2)$pointwise, in_turn$pointwise)
  expect_identical(runif(1), after)
  gm <- mgcv::gam(y ~ s(x, k = 5) + g, family = poisson, data = d)
  set.seed(3)
  gf <- mh_gam(gm, n_draws = 300, chains = 2)
  k2 <- suppressWarnings(loo::kfold(gf, K = 3, save_fits = TRUE)) # a pilot's warning
  expect_identical(k2$fits[[1]]$fit$model$weights,
                   as.numeric(!seq_len(nrow(d)) %in% k2$fits[[1]]$omitted))
  expect_true(all(is.finite(k2$pointwise[, "elpd_kfold"])))
  # Fits of the same rows compare by their K-fold estimates.
  set.seed(4)
  g2 <- mh_glm(y ~ x + g, family = poisson, data = d, n_draws = 300, chains = 2)
  gf$kfold <- k2
  g2$kfold <- loo::kfold(g2, K = 3)
  cmp <- loo::loo_compare(gf, g2, criterion = "kfold")
  expect_setequal(rownames(cmp), c("gf", "g2"))
  # An mh_glm() fit without its data cannot be refitted.
  yy <- d$y
  xx <- d$x
  nodata <- mh_glm(yy ~ xx, family = poisson, n_draws = 100, chains = 1)
  expect_error(loo::kfold(nodata, K = 2), "given its `data`")
})

test_that("leave-one-out predictions are E_loo() of the predictive draws", {
  skip_if_not_installed("loo")
  skip_if_not_installed("rstantools")
  f <- compare_fits()
  x <- f$big
  ll <- rstantools::log_lik(x)
  ps <- suppressWarnings(loo::psis(-ll, r_eff = loo::relative_eff(exp(ll), chain_id = x$chain)))
  set.seed(9)
  lp <- rstantools::loo_linpred(x, transform = TRUE)
  expect_equal(lp$value, loo::E_loo(rstantools::posterior_epred(x), ps, log_ratios = -ll)$value)
  set.seed(9)
  yrep <- rstantools::posterior_predict(x)
  set.seed(9)
  v <- rstantools::loo_predict(x, type = "var", psis_object = ps)
  expect_equal(v$value, loo::E_loo(yrep, ps, type = "variance", log_ratios = -ll)$value)
  set.seed(9)
  pi <- rstantools::loo_predictive_interval(x, prob = 0.8, psis_object = ps)
  expect_identical(colnames(pi$value), c("10%", "90%"))
  expect_equal(pi$value, t(loo::E_loo(yrep, ps, type = "quantile", probs = c(0.1, 0.9),
                                      log_ratios = -ll)$value), ignore_attr = TRUE)
  expect_true(all(pi$value[, 1] <= pi$value[, 2]))
  # logLik() is the pointwise matrix, as in brms.
  expect_identical(logLik(x), ll)
})

test_that("emmeans gives the posterior of the marginal means of mh_glm() and mh_gam() fits", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("coda")
  skip_if_not_installed("mgcv")
  d <- compare_data(n = 120)
  f <- compare_fits(d)
  em <- emmeans::emmeans(f$big, ~ g)
  s <- summary(em)
  # The marginal mean of a level at the mean x and z, draw by draw.
  B <- f$big$draws
  at <- c(1, mean(d$x), mean(d$z))
  post <- cbind(B[, 1:3] %*% at, B[, 1:3] %*% at + B[, "gb"], B[, 1:3] %*% at + B[, "gc"])
  expect_equal(s$emmean, apply(post, 2, median), tolerance = 1e-8)
  expect_equal(unname(as.matrix(coda::as.mcmc(em, sep.chains = FALSE))), unname(post),
               ignore_attr = TRUE)
  r <- summary(emmeans::emmeans(f$big, ~ g, type = "response"))
  expect_equal(r$rate, exp(s$emmean), tolerance = 1e-8)
  set.seed(2)
  gm <- mgcv::gam(y ~ s(x, k = 5) + g, family = poisson, data = d)
  gf <- mh_gam(gm, n_draws = 300, chains = 2)
  sg <- summary(emmeans::emmeans(gf, ~ g))
  expect_equal(sg$emmean, summary(emmeans::emmeans(gm, ~ g))$emmean, tolerance = 0.1)
  X <- model.matrix(~ x, d)
  plain <- mh_sample(X, d$y, "poisson", n_draws = 100, chains = 1)
  expect_error(emmeans::emmeans(plain, ~ x), "model given by a formula")
})

test_that("the shinystan object holds the draws as iterations x chains x parameters", {
  skip_if_not_installed("shinystan")
  f <- compare_fits()
  so <- morvane:::shinystan_object(f$small)
  expect_true(shinystan::is.shinystan(so))
  expect_identical(so@param_names, colnames(f$small$draws))
  expect_equal(so@posterior_sample, unname(as.array(f$small)), ignore_attr = TRUE)
  expect_identical(so@n_chain, 2L)
  expect_true(is.function(getS3method("launch_shinystan", "morvane_mh", envir =
                                        asNamespace("shinystan"))))
})
