test_that("posterior intervals and confint are posterior quantiles with rstanarm's shapes", {
  skip_if_not_installed("rstantools")
  skip_if_not_installed("MASS")
  for (fam in c("poisson", "gaussian")) {
    x <- if (fam == "gaussian") glm_contract_result(fam) else eco_family_run(fam)
    d <- x$draws
    pi <- rstantools::posterior_interval(x)
    expect_identical(dimnames(pi), list(colnames(d), c("5%", "95%")))
    q <- t(apply(d, 2, quantile, c(0.05, 0.95)))
    expect_equal(pi, q, ignore_attr = TRUE)
    ci <- confint(x)
    expect_identical(colnames(ci), c("2.5 %", "97.5 %"))
    expect_equal(ci, t(apply(d, 2, quantile, c(0.025, 0.975))), ignore_attr = TRUE)
    expect_equal(unname(confint(x, level = 0.5)),
                 unname(rstantools::posterior_interval(x, prob = 0.5)))
  }
  expect_identical(rownames(pi), c("(Intercept)", "x", "sigma")) # aux included
  expect_identical(rownames(rstantools::posterior_interval(x, pars = "x")), "x")
  expect_identical(rownames(rstantools::posterior_interval(x, regex_pars = "^s")), "sigma")
  expect_identical(rownames(confint(x, "sigma")), "sigma")
  for (b in list(list(quote(rstantools::posterior_interval(x, prob = 1)), "strictly between 0"),
                 list(quote(rstantools::posterior_interval(x, type = "hpd")), "must be \"central\""),
                 list(quote(confint(x, level = c(0.5, 0.9))), "`level` must be a single number"),
                 list(quote(confint(x, "zz")), "matches no coefficient"))) {
    expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
  }
})

test_that("predictive intervals and errors come from posterior_predict's draws", {
  skip_if_not_installed("rstantools")
  d <- eco_family_data()
  x <- eco_family_run("binomial", d, n_draws = 200)
  yrep <- rstantools::posterior_predict(x, seed = 5)
  pi <- rstantools::predictive_interval(x, prob = 0.8, seed = 5)
  expect_identical(dim(pi), c(nrow(d$X), 2L))
  expect_identical(colnames(pi), c("10%", "90%"))
  expect_equal(pi, t(apply(yrep, 2, quantile, c(0.1, 0.9))), ignore_attr = TRUE)
  # Errors are on the scale of the simulated counts: successes minus replicates.
  err <- rstantools::predictive_error(x, seed = 5)
  expect_equal(err, -sweep(yrep, 2, d$y$binomial * d$w), ignore_attr = TRUE)
  expect_identical(dim(rstantools::predictive_error(x, draws = 4)), c(4L, nrow(d$X)))
  # New rows: their responses come as `y`, their trials as `weights`.
  nd <- cbind(1, c(-1, 1))
  err <- rstantools::predictive_error(x, newdata = nd, y = c(0, 1), weights = 1, seed = 6)
  expect_equal(err, -sweep(rstantools::posterior_predict(x, nd, weights = 1, seed = 6), 2,
                           c(0, 1)))
  expect_error(rstantools::predictive_error(x, newdata = nd), "give the observed responses")
  # log_lik of new rows: the fit's own rows given as new ones give its own.
  for (fam in c("binomial", "nb")) {
    xf <- eco_family_run(fam, d)
    yc <- if (fam == "binomial") d$y$binomial * d$w else d$y$nb
    expect_equal(rstantools::log_lik(xf, newdata = d$X, y = yc, weights = d$w,
                                     offset = d$offset),
                 rstantools::log_lik(xf), label = fam)
  }
  expect_error(rstantools::log_lik(xf, newdata = d$X[1:2, ], y = c(1, 0.5)),
               "whole counts")
  expect_error(rstantools::log_lik(xf, y = 1), "apply to `newdata`")
  expect_error(rstantools::predictive_error(x, y = 1), "`y` applies to `newdata`")
})

test_that("posterior_predict: binomial counts, `draws`, `seed`", {
  skip_if_not_installed("rstantools")
  d <- eco_family_data()
  x <- eco_family_run("binomial", d, n_draws = 100)
  yrep <- rstantools::posterior_predict(x)
  w <- rep(d$w, each = nrow(yrep))
  expect_true(all(yrep == round(yrep) & yrep >= 0 & yrep <= w))
  expect_gt(max(yrep), 1) # counts, not proportions
  expect_identical(rstantools::posterior_predict(x, seed = 2),
                   rstantools::posterior_predict(x, seed = 2))
  for (f in list(rstantools::posterior_predict, rstantools::posterior_epred,
                 rstantools::posterior_linpred)) {
    expect_identical(dim(f(x, draws = 7)), c(7L, nrow(d$X)))
  }
  # The draws are kept rows of the result, without replacement.
  set.seed(3)
  eta <- rstantools::posterior_linpred(x, draws = 100)
  expect_equal(sort(eta[, 1]), sort(predict(x)[, 1]))
  expect_error(rstantools::posterior_predict(x, draws = 101), "between 1 and 100")
  expect_error(rstantools::posterior_predict(x, draws = 0), "between 1 and 100")
  # Fractional trials have no binomial to simulate from: refused, not rescaled.
  set.seed(4)
  xf <- mh_sample(d$X, d$y$binomial, "binomial", d$beta, diag(0.01, 2),
                  weights = d$w + 0.5, n_draws = 20, chains = 1L, df = 10, rw_scale = 0)
  expect_error(rstantools::posterior_predict(xf), "must be whole; 40 of them are not")
  expect_error(rstantools::posterior_predict(x, newdata = cbind(1, 0), weights = 2.5),
               "numbers of trials \\(`weights`\\), which must be whole")
  expect_true(all(is.finite(rstantools::log_lik(xf))))
})

test_that("the sampled sigma, shape and theta of each draw enter log_lik and posterior_predict", {
  skip_if_not_installed("rstantools")
  skip_if_not_installed("MASS")
  d <- eco_family_data()
  for (fam in c("gaussian", "gamma", "nb")) {
    x <- glm_contract_result(fam, d = d)
    a <- x$draws[, x$aux]
    beta <- x$draws[, c("(Intercept)", "x")]
    ll <- rstantools::log_lik(x)
    for (j in c(1, 25, 50)) {
      mu <- exp(drop(d$X %*% beta[j, ]) + d$offset)
      y <- d$y[[fam]]
      # The weights multiply each log density, as in the likelihood sampled.
      ref <- d$w * switch(fam,
        gaussian = dnorm(y, log(mu), a[j], log = TRUE),
        gamma = dgamma(y, shape = a[j], scale = mu / a[j], log = TRUE),
        nb = dnbinom(y, size = a[j], mu = mu, log = TRUE))
      expect_equal(ll[j, ], ref, label = paste(fam, "draw", j))
    }
  }
  # Half the draws with sigma 0.1, half with 10: the replicates' spread
  # follows each draw's sigma.
  S <- 400
  x <- glm_contract_result("gaussian", d = d, aux_values = rep(c(0.1, 10), each = S / 2),
                           n_draws = S)
  set.seed(7)
  res <- (rstantools::posterior_predict(x) - predict(x)) * rep(sqrt(d$w), each = S)
  expect_equal(sqrt(mean(res[1:(S / 2), ]^2)), 0.1, tolerance = 0.05)
  expect_equal(sqrt(mean(res[(S / 2 + 1):S, ]^2)), 10, tolerance = 0.05)
  expect_identical(names(coef(x)), c("(Intercept)", "x"))
  expect_identical(dim(vcov(x)), c(2L, 2L))
})

test_that("loo and waic run on the fit; bayes_R2 and loo_R2 are per-draw R-squared", {
  skip_if_not_installed("rstantools")
  skip_if_not_installed("loo")
  set.seed(61)
  n <- 100
  X <- cbind("(Intercept)" = 1, x = rnorm(n))
  y <- drop(X %*% c(1, 1)) + rnorm(n)
  ols <- lm(y ~ X[, 2])
  s2 <- sum(residuals(ols)^2) / (n - 2)
  w <- c(0, rep(1, n - 1)) # the first row is outside the model
  x <- mh_sample(X, y, "gaussian", weights = w, scale = s2, n_draws = 1000, chains = 2,
                 df = 10, rw_scale = 0)
  l <- loo::loo(x)
  expect_s3_class(l, "psis_loo")
  expect_equal(nrow(l$pointwise), n - 1)
  ll <- rstantools::log_lik(x)[, -1]
  ref <- loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = x$chain))
  expect_equal(l$estimates, ref$estimates)
  wa <- loo::waic(x)
  expect_s3_class(wa, "waic")
  expect_equal(wa$estimates["elpd_waic", 1], l$estimates["elpd_loo", 1], tolerance = 0.01)
  r2 <- rstantools::bayes_R2(x)
  expect_length(r2, 2000)
  # Draw by draw, over the observations in the model (the first is not).
  v_mu <- apply(rstantools::posterior_epred(x)[, -1], 1, var)
  expect_equal(r2, v_mu / (v_mu + s2))
  r2_ols <- summary(lm(y[-1] ~ X[-1, 2]))$r.squared
  expect_equal(median(r2), r2_ols, tolerance = 0.05)
  set.seed(62)
  lr2 <- rstantools::loo_R2(x)
  expect_length(lr2, 2000)
  expect_true(all(lr2 >= -1 & lr2 <= 1))
  expect_lt(median(lr2), median(r2))
  expect_equal(median(lr2), summary(lm(y[-1] ~ X[-1, 2]))$adj.r.squared, tolerance = 0.05)
  # As rstanarm's, the same for the same fit, the caller's stream untouched
  # (here with and without one); brms's forms on request.
  set.seed(63)
  before <- .Random.seed
  expect_identical(rstantools::loo_R2(x), lr2)
  expect_identical(.Random.seed, before)
  rm(".Random.seed", envir = globalenv())
  expect_identical(rstantools::loo_R2(x), lr2)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  expect_identical(rstantools::loo_R2(x, summary = FALSE), matrix(lr2, dimnames = list(NULL, "R2")))
  forms <- list(list(FALSE, c(mean(lr2), sd(lr2))), list(TRUE, c(median(lr2), mad(lr2))))
  for (f in forms) {
    s <- rstantools::loo_R2(x, summary = TRUE, robust = f[[1]], probs = c(0.1, 0.9))
    expect_identical(dimnames(s), list("R2", c("Estimate", "Est.Error", "Q10", "Q90")))
    expect_equal(unname(s[1, ]), c(f[[2]], quantile(lr2, c(0.1, 0.9), names = FALSE)))
  }
  expect_error(rstantools::loo_R2(x, summary = NA), "`summary` must be TRUE, FALSE or NULL")
  expect_error(rstantools::loo_R2(x, summary = TRUE, probs = 2), "`probs` must be probabilities")
  # The expected residual variance of each family at known coefficients
  # (the binomial's in counts, as rstanarm).
  d <- eco_family_data()
  link_inverse <- list(poisson = exp, binomial = plogis, gamma = exp, nb = exp)
  for (fam in c("binomial", "poisson", "nb", "gamma")) {
    x <- eco_with_draws(eco_family_run(fam, d), rep(d$beta, each = 2))
    mu <- link_inverse[[fam]](drop(d$X %*% d$beta) + d$offset)
    v <- switch(fam, binomial = d$w * mu * (1 - mu), poisson = mu, nb = mu + mu^2 / 3,
                gamma = 0.5 * mu^2)
    if (fam == "binomial") mu <- mu * d$w
    expect_equal(rstantools::bayes_R2(x), rep(var(mu) / (var(mu) + mean(v)), 2), label = fam)
  }
})

test_that("the compiled relative efficiencies are loo's, for mixing good and bad", {
  skip_if_not_installed("rstantools")
  skip_if_not_installed("loo")
  # Observation j's log-likelihood depends on coefficient j alone, so each
  # column of the draws sets one observation's autocorrelation: independent,
  # moderate, strong, stronger than the lags summed directly reach (left to
  # loo) and none at all (a constant).
  set.seed(71)
  k <- 3
  N <- 1000
  ar <- function(phi) {
    unlist(lapply(seq_len(k), function(c) {
      z <- stats::filter(rnorm(N + 200), phi, method = "recursive")
      as.numeric(z[-(1:200)]) * sqrt(1 - phi^2) * 0.5
    }))
  }
  # The strongest one drifts steadily over each chain, whatever the seed.
  drift <- rep(seq(0, 1, length.out = N), k) + rnorm(k * N, sd = 0.01)
  draws <- cbind(ar(0), ar(0.6), ar(0.9), drift, rep(0.1, k * N))
  X <- diag(5)
  x <- mh_sample(X, c(0.8, -0.3, 1.5, -1, 0.4), "gaussian", scale = 1, n_draws = 20,
                 chains = 1, df = 10, rw_scale = 0)
  x$draws <- draws
  colnames(x$draws) <- paste0("b", 1:5)
  x$chain <- rep(seq_len(k), each = N)
  x$settings$chains <- k
  x$settings$n_draws <- N
  ll <- rstantools::log_lik(x)
  ref <- loo::relative_eff(exp(ll), chain_id = x$chain)
  f <- morvane:::log_lik_function(x)
  expect_equal(morvane:::chunked_relative_eff(x, f, 1), ref, tolerance = 1e-10)
  expect_equal(morvane:::chunked_relative_eff(x, f, 1, block = 2L), ref, tolerance = 1e-10)
  direct <- morvane:::log_lik_rows(x, f$draws, X, rep(0, 5), x$model$y, rep(1, 5),
                                   relative_eff = k)
  # The drifting chain is left to loo; the weakly correlated ones and the
  # constant never are (the strong one may be, by chance).
  expect_true(is.nan(direct[4]))
  expect_true(all(is.finite(direct[c(1, 2, 5)])))
  # Chains not stored one after another go to loo as they are.
  x$chain <- rep(seq_len(k), times = N)
  expect_equal(morvane:::chunked_relative_eff(x, f, 1),
               loo::relative_eff(exp(ll), chain_id = x$chain), tolerance = 1e-10)
})

test_that("fitted, residuals, sigma, family and as.data.frame follow rstanarm", {
  skip_if_not_installed("MASS")
  d <- eco_family_data()
  links <- list(gaussian = identity, poisson = exp, binomial = plogis, gamma = exp, nb = exp)
  # Medians of the coefficients, not means: (0, 0), (1, 1), (5, 5) give (1, 1).
  for (fam in names(links)) {
    x <- eco_with_draws(eco_family_run(fam, d), c(0, 1, 5, 0, 1, 5))
    mu <- links[[fam]](drop(d$X %*% c(1, 1)) + d$offset)
    expect_equal(fitted(x), mu, label = fam)
    expect_equal(residuals(x), d$y[[fam]] - mu, label = fam) # proportions for binomial
    f <- family(x)
    expect_s3_class(f, "family")
    expect_identical(f$link, c(gaussian = "identity", poisson = "log", binomial = "logit",
                               gamma = "log", nb = "log")[[fam]])
  }
  expect_identical(family(eco_family_run("nb", d))$family, "Negative Binomial(3)")
  sig <- list(
    list(eco_family_run("gaussian", d), sqrt(0.5)),
    list(eco_family_run("gamma", d), sqrt(0.5)),
    list(eco_family_run("poisson", d), 1),
    list(glm_contract_result("gaussian", aux_values = c(1, 2, 9)), 2),
    list(glm_contract_result("gamma", aux_values = c(1, 4, 100)), 1 / 2)
  )
  for (s in sig) expect_equal(sigma(s[[1]]), s[[2]])
  x <- glm_contract_result("gaussian")
  df <- as.data.frame(x)
  expect_identical(names(df), c("(Intercept)", "x", "sigma"))
  expect_equal(as.matrix(df), x$draws, ignore_attr = TRUE)
  expect_identical(names(as.data.frame(x, pars = "sigma")), "sigma")
  expect_identical(colnames(as.matrix(x, pars = "x", regex_pars = "^sig")), c("x", "sigma"))
  expect_identical(family(x), x$glm$family)
})

test_that("the methods apply to mh_gam results as mgcv's fit describes them", {
  skip_if_not_installed("mgcv")
  skip_if_not_installed("rstantools")
  set.seed(63)
  dat <- data.frame(x = runif(80), z = rnorm(80))
  dat$y <- sin(3 * dat$x) + 0.3 * dat$z + rnorm(80, sd = 0.4)
  fit <- mgcv::gam(y ~ s(x, k = 6) + z, data = dat)
  x <- mh_gam(fit, n_draws = 60, chains = 1L, df = 10, rw_scale = 0)
  at <- eco_with_draws(x, rep(coef(fit), each = 3))
  expect_equal(fitted(at), fitted(fit), ignore_attr = TRUE)
  expect_equal(residuals(at), dat$y - fitted(fit), ignore_attr = TRUE)
  expect_equal(sigma(x), sqrt(fit$sig2))
  expect_identical(family(x)$family, "gaussian")
  expect_identical(dim(rstantools::predictive_interval(x)), c(80L, 2L))
  # Responses of new rows are read from the data frame by the formula.
  nd <- dat[1:5, ]
  err <- rstantools::predictive_error(x, newdata = nd, seed = 1)
  expect_equal(err, -sweep(rstantools::posterior_predict(x, nd, seed = 1), 2, nd$y),
               ignore_attr = TRUE)
  expect_equal(rstantools::log_lik(x, newdata = nd), rstantools::log_lik(x)[, 1:5],
               ignore_attr = TRUE)
})

test_that("neff_ratio and rhat are posterior's per parameter, NA for constant columns", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("bayesplot")
  x <- eco_pois_run()
  r <- bayesplot::rhat(x)
  e <- bayesplot::neff_ratio(x)
  expect_identical(names(r), colnames(x$draws))
  a <- as.array(x)
  expect_equal(unname(r[2]), posterior::rhat(a[, , 2]))
  expect_equal(unname(e[2]), posterior::ess_bulk(a[, , 2]) / 600)
  expect_true(all(r < 1.1) && all(e > 0.05))
  x$draws[, 3] <- 0
  expect_true(is.na(bayesplot::rhat(x)[3]) && is.na(bayesplot::neff_ratio(x)[3]))
  expect_identical(names(bayesplot::rhat(x, pars = "x1")), "x1")
})

test_that("pp_check draws bayesplot's plot of the response against replicates", {
  skip_if_not_installed("bayesplot")
  skip_if_not_installed("rstantools")
  d <- eco_family_data()
  x <- eco_family_run("binomial", d, n_draws = 80)
  p <- eco_png(print(bayesplot::pp_check(x)))
  expect_true(file.exists(p))
  expect_s3_class(bayesplot::pp_check(x, "stat", stat = "mean"), "ggplot")
  expect_s3_class(bayesplot::pp_check(x, "ppc_hist", nreps = 3), "ggplot")
  # The statistic sees the fit's counts once and every replicate.
  seen <- list()
  record <- function(v) {
    seen[[length(seen) + 1L]] <<- v
    mean(v)
  }
  bayesplot::pp_check(x, "stat", stat = record)
  expect_length(seen, 81L)
  expect_true(any(vapply(seen, function(v) isTRUE(all.equal(v, d$y$binomial * d$w)), NA)))
  expect_error(bayesplot::pp_check(x, "nothing"), "bayesplot::ppc_nothing\\(\\) does not exist")
})

# rstanarm's own draws put into a result: every method must then give what
# rstanarm's method gives on its fit.
test_that("on the same draws the methods agree with rstanarm's", {
  skip_if_not_installed("rstanarm")
  skip_if_not_installed("loo")
  quiet_fit <- function(...) {
    suppressWarnings(rstanarm::stan_glm(..., chains = 2, iter = 300, refresh = 0, seed = 81))
  }
  esoph2 <- transform(esoph, agegp = factor(agegp, ordered = FALSE))
  cases <- list(
    gaussian = list(fit = quiet_fit(mpg ~ wt, data = mtcars), X = model.matrix(~ wt, mtcars),
                    y = mtcars$mpg, w = rep(1, 32)),
    binomial = list(fit = quiet_fit(cbind(ncases, ncontrols) ~ agegp, data = esoph2,
                                    family = binomial()),
                    X = model.matrix(~ agegp, esoph2),
                    y = esoph2$ncases / (esoph2$ncases + esoph2$ncontrols),
                    w = esoph2$ncases + esoph2$ncontrols)
  )
  for (fam in names(cases)) {
    cs <- cases[[fam]]
    ref <- cs$fit
    set.seed(82)
    x <- mh_sample(cs$X, cs$y, fam, weights = cs$w, n_draws = 10,
                   chains = 1L, df = 10, rw_scale = 0)
    d <- as.matrix(ref)
    S <- nrow(d)
    x$draws <- d
    x$chain <- rep(1:2, each = S / 2)
    x$settings$chains <- 2L
    x$settings$n_draws <- S / 2
    if (fam == "gaussian") x$aux <- "sigma"
    expect_equal(rstantools::posterior_interval(x), rstantools::posterior_interval(ref),
                 label = fam)
    expect_equal(fitted(x), fitted(ref), ignore_attr = TRUE, label = fam)
    expect_equal(residuals(x), residuals(ref), ignore_attr = TRUE, label = fam)
    expect_equal(sigma(x), sigma(ref), label = fam)
    expect_equal(rstantools::posterior_epred(x), rstantools::posterior_epred(ref),
                 ignore_attr = TRUE, label = fam)
    expect_equal(rstantools::log_lik(x), rstantools::log_lik(ref), ignore_attr = TRUE,
                 label = fam)
    expect_equal(rstantools::bayes_R2(x), rstantools::bayes_R2(ref), label = fam)
    expect_equal(suppressWarnings(loo::loo(x))$estimates,
                 suppressWarnings(loo::loo(ref))$estimates, label = fam)
    set.seed(83)
    lr2 <- suppressWarnings(rstantools::loo_R2(x))
    set.seed(83)
    lr2_ref <- suppressWarnings(rstantools::loo_R2(ref))
    # The bootstrap weights differ; rstanarm's weighted variance of the
    # binomial's loo errors omits the square of their mean, so only the
    # gaussian one (errors of mean near 0) is compared.
    if (fam == "gaussian") expect_equal(median(lr2), median(lr2_ref), tolerance = 0.02)
    expect_equal(family(x)$family, family(ref)$family)
    yrep <- rstantools::posterior_predict(x, draws = 20)
    ref_yrep <- rstantools::posterior_predict(ref, draws = 20)
    expect_identical(dim(yrep), dim(ref_yrep))
    expect_identical(all(yrep == round(yrep)), all(ref_yrep == round(ref_yrep)))
  }
})
