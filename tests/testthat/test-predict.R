families <- c("gaussian", "poisson", "binomial", "gamma", "nb")
link_inverse <- list(gaussian = identity, poisson = exp, binomial = plogis, gamma = exp,
                     nb = exp)

test_that("predictions are the draws times the model matrix, plus offset, through the link", {
  skip_if_not_installed("rstantools")
  d <- eco_family_data()
  Xn <- cbind(x = c(-0.5, 0, 2), "(Intercept)" = 1) # columns in another order, by name
  for (fam in families) {
    x <- eco_family_run(fam, d)
    eta <- t(d$X %*% t(x$draws) + d$offset)
    expect_equal(predict(x), eta, ignore_attr = TRUE, label = fam)
    eta_new <- t(Xn[, colnames(d$X)] %*% t(x$draws)) + 0.3
    expect_equal(predict(x, Xn, offset = 0.3), eta_new, ignore_attr = TRUE, label = fam)
    mu <- link_inverse[[fam]](eta_new)
    expect_equal(predict(x, Xn, type = "response", offset = 0.3), mu, ignore_attr = TRUE)
    expect_identical(rstantools::posterior_linpred(x, transform = TRUE, newdata = Xn,
                                                   offset = 0.3),
                     predict(x, Xn, type = "response", offset = 0.3))
    expect_identical(rstantools::posterior_epred(x), predict(x, type = "response"))
    expect_identical(dim(rstantools::posterior_predict(x, newdata = Xn, weights = 1)),
                     c(50L, 3L))
  }
})

test_that("posterior_predict simulates the family with its scale, weights and theta", {
  skip_if_not_installed("rstantools")
  d <- eco_family_data()
  S <- 4000
  for (fam in families) {
    x <- eco_with_draws(eco_family_run(fam, d), rep(d$beta, each = S))
    mu <- link_inverse[[fam]](drop(d$X %*% d$beta) + d$offset)
    phi <- d$scale[[fam]]
    if (fam == "binomial") mu <- mu * d$w # counts of successes out of the trials
    v <- switch(fam, gaussian = phi / d$w, poisson = mu, binomial = mu * (1 - mu / d$w),
                gamma = phi * mu^2 / d$w, nb = mu + mu^2 / 3)
    set.seed(51)
    yrep <- rstantools::posterior_predict(x)
    expect_identical(dim(yrep), c(as.integer(S), nrow(d$X)))
    z <- (colMeans(yrep) - mu) / sqrt(v / S)
    expect_lt(max(abs(z)), 4.5, label = paste(fam, "largest standardised mean error"))
    expect_equal(mean(apply(yrep, 2, var) / v), 1, tolerance = 0.05, label = fam)
    if (fam == "binomial") {
      expect_true(all(yrep == round(yrep) & yrep <= rep(d$w, each = S)))
    }
  }
  # New rows take their own weights (trials): counts out of 10.
  x <- eco_family_run("binomial", d)
  yrep <- rstantools::posterior_predict(x, newdata = cbind(1, c(0, 1)), weights = 10)
  expect_true(all(yrep == round(yrep) & yrep <= 10) && any(yrep > 1))
  # A row of weight 0 is outside the model.
  for (fam in c("gaussian", "binomial", "gamma")) {
    x <- eco_family_run(fam, d)
    yrep <- expect_no_warning(
      rstantools::posterior_predict(x, newdata = cbind(1, c(0, 1)), weights = c(0, 2)))
    expect_true(all(is.na(yrep[, 1])) && all(is.finite(yrep[, 2])), label = fam)
  }
})

test_that("posterior_predict draws R's own generators' stream, entry by entry", {
  skip_if_not_installed("rstantools")
  d <- eco_family_data()
  w <- d$w
  w[2] <- 0
  for (fam in families) {
    x <- glm_contract_result(fam, d = d, n_draws = 30)
    x$model$weights <- w
    mu <- predict(x, type = "response")
    st <- morvane:::draw_scale_theta(x)
    len <- length(mu)
    W <- rep(ifelse(w == 0, 1, w), each = nrow(mu))
    sc <- rep(st$scale, times = ncol(mu))
    th <- rep(st$theta, times = ncol(mu))
    set.seed(12)
    ref <- switch(fam, gaussian = rnorm(len, mu, sqrt(sc / W)), poisson = rpois(len, mu),
                  binomial = rbinom(len, round(W), mu),
                  gamma = rgamma(len, shape = W / sc, scale = mu * sc / W),
                  nb = rnbinom(len, size = th, mu = mu))
    ref[rep(w == 0, each = nrow(mu))] <- NA
    set.seed(12)
    expect_identical(unname(rstantools::posterior_predict(x)),
                     matrix(as.numeric(ref), nrow(mu)), label = fam)
  }
})

test_that("log_lik is the full pointwise log-likelihood, and loo runs on it", {
  skip_if_not_installed("rstantools")
  d <- eco_family_data()
  for (fam in families) {
    x <- eco_family_run(fam, d)
    y <- d$y[[fam]]
    phi <- d$scale[[fam]]
    ll <- rstantools::log_lik(x)
    expect_identical(dim(ll), c(50L, nrow(d$X)))
    full <- apply(x$draws, 1, function(b) {
      mu <- link_inverse[[fam]](drop(d$X %*% b) + d$offset)
      switch(fam,
        gaussian = sum(dnorm(y, mu, sqrt(phi / d$w), log = TRUE)),
        poisson = -poisson()$aic(y, d$w, mu, d$w) / 2,
        binomial = -binomial()$aic(y, d$w, mu, d$w) / 2,
        gamma = sum(dgamma(y, shape = d$w / phi, rate = d$w / (phi * mu), log = TRUE)),
        nb = -MASS::negative.binomial(3)$aic(y, 1, mu, d$w) / 2)
    })
    expect_equal(rowSums(ll), full, label = fam)
    # It differs from the sampler's log-likelihood by a constant only.
    kernel <- apply(x$draws, 1, function(b) {
      family_loglik(d$X, b, y, fam, d$w, d$offset, phi, if (fam == "nb") 3,
                    gradient = FALSE)$value
    })
    expect_lt(diff(range(rowSums(ll) - kernel)), 1e-8 * max(abs(kernel)))
  }
  x <- eco_family_run("poisson", d, n_draws = 200)
  x$model$weights[3] <- 0
  ll <- rstantools::log_lik(x)
  expect_identical(ll[, 3], rep(0, 200))
  skip_if_not_installed("loo")
  l <- suppressWarnings(loo::loo(ll))
  expect_s3_class(l, "psis_loo")
  expect_equal(l$estimates["elpd_loo", "Estimate"], sum(l$pointwise[, "elpd_loo"]))
})

test_that("predictions need the model, and a new model matrix of the right shape", {
  d <- eco_family_data()
  x <- eco_family_run("poisson", d)
  set.seed(1)
  cb <- mh_sample_loglik(function(b) -sum(b^2), mode = c(a = 0, b = 0), V = diag(2), n_draws = 20,
                         chains = 1L, df = 10, rw_scale = 0)
  bad <- list(
    list(quote(predict(cb)), "holds no model matrix: predictions and log-likelihoods need"),
    list(quote(predict(x, cbind(1, 2, 3))), "`newdata` must have 2 columns \\(the columns of `X`\\)"),
    list(quote(predict(x, list(a = 1))), "`newdata` must be a numeric model matrix with the 2"),
    list(quote(predict(x, cbind(1, NA))), "`newdata` must not contain missing"),
    list(quote(predict(x, exclude = "x")), "`terms` and `exclude` apply to results of mh_gam"),
    list(quote(predict(x, offset = 1)), "`offset` applies to `newdata`"),
    list(quote(predict(x, cbind(1, 1:3), offset = 1:2)), "`offset` must be a finite number or 3"),
    list(quote(predict(x, type = "terms")), "'arg' should be one of"),
    list(quote(morvane:::posterior_predict.morvane_mh(x, cbind(1, 1:3), weights = -1)),
         "`weights` must be one or 3 non-negative finite numbers"),
    list(quote(morvane:::posterior_predict.morvane_mh(x, weights = 2)),
         "`weights` applies to `newdata`")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
  # Named columns are matched by name, never by position: swapped columns
  # predict as the original order, renamed, missing or extra ones are refused.
  Xn <- cbind("(Intercept)" = 1, x = c(-1, 0.5))
  expect_equal(predict(x, Xn[, 2:1]), predict(x, Xn))
  expect_equal(predict(x, as.data.frame(Xn[, 2:1], optional = TRUE)), predict(x, Xn))
  named <- list(
    list(cbind("(Intercept)" = 1, z = 1:2), "these are missing: \"x\"; these are not columns of `X`: \"z\""),
    list(cbind(Xn, w = 3), "these are not columns of `X`: \"w\"\\.$"),
    list(Xn[, "x", drop = FALSE], "these are missing: \"\\(Intercept\\)\"\\.$"),
    list(cbind(Xn, x = 1), "these appear more than once: \"x\""),
    list(data.frame(a = 1, g = "u"), "data frame with columns that are not numeric \\(`g`\\)")
  )
  for (b in named) expect_error(predict(x, b[[1]]), b[[2]])
  # A single new row may be a vector.
  expect_equal(predict(x, c(1, 0.5)), predict(x, cbind(1, 0.5)))
})

test_that("mh_gam results predict as mgcv does, with terms, exclude and the formula's offset", {
  skip_if_not_installed("mgcv")
  skip_if_not_installed("rstantools")
  set.seed(52)
  n <- 120
  dat <- data.frame(x = runif(n), z = rnorm(n), off = log(runif(n, 1, 2)),
                    trials = sample(1:6, n, replace = TRUE))
  dat$yp <- rpois(n, exp(0.5 + sin(3 * dat$x) + 0.2 * dat$z + dat$off))
  dat$succ <- rbinom(n, dat$trials, plogis(sin(3 * dat$x)))
  dat$yg <- rgamma(n, 4, 4 / exp(1 + dat$x))
  fits <- list(
    poisson = mgcv::gam(yp ~ s(x, k = 6) + z + offset(off), family = poisson, data = dat),
    binomial = mgcv::gam(cbind(succ, trials - succ) ~ s(x, k = 6) + z, family = binomial,
                         data = dat),
    gamma = mgcv::gam(yg ~ s(x, k = 6) + z, family = Gamma(link = "log"), data = dat)
  )
  nd <- data.frame(x = c(0.1, 0.5, 0.9), z = c(-1, 0, 1), off = c(0, 0.5, 1))
  for (fam in names(fits)) {
    fit <- fits[[fam]]
    set.seed(53)
    x <- mh_gam(fit, n_draws = 40, chains = 1L, df = 10, rw_scale = 0)
    Xp <- predict(fit, nd, type = "lpmatrix")
    off <- attr(Xp, "model.offset")
    if (is.null(off)) off <- 0
    expect_equal(predict(x, nd), t(Xp %*% t(x$draws) + off), ignore_attr = TRUE, label = fam)
    # At the fit's coefficients, each draw gives mgcv's own predictions.
    at <- eco_with_draws(x, rep(coef(fit), each = 2))
    for (args in list(list(), list(exclude = "s(x)"), list(terms = "z"))) {
      for (type in c("link", "response")) {
        ref <- do.call(predict, c(list(fit, nd, type = type), args))
        got <- do.call(predict, c(list(at, nd, type = type), args))
        expect_equal(got[2, ], unname(ref), ignore_attr = TRUE,
                     label = paste(fam, type, names(args)))
      }
    }
    expect_equal(predict(at)[1, ], unname(fit$linear.predictors), ignore_attr = TRUE)
    expect_equal(predict(at, exclude = "s(x)")[1, ],
                 unname(predict(fit, exclude = "s(x)")), ignore_attr = TRUE)
    expect_identical(nobs(x), as.integer(nobs(fit)))
  }
  # mgcv's log-likelihood of a poisson fit is the sum of the pointwise ones.
  at <- eco_with_draws(mh_gam(fits$poisson, n_draws = 5,
                              chains = 1L, df = 10, rw_scale = 0), rep(coef(fits$poisson), each = 2))
  expect_equal(sum(rstantools::log_lik(at)[1, ]), as.numeric(logLik(fits$poisson)))
  # A cbind() response gives counts of successes, as rstanarm does; new rows
  # take their trials from the response's columns or from `weights`, and
  # without either are refused rather than given one trial each.
  xb <- mh_gam(fits$binomial, n_draws = 30, chains = 1L, df = 10, rw_scale = 0)
  yrep <- rstantools::posterior_predict(xb)
  expect_true(all(yrep == round(yrep) & yrep <= rep(dat$trials, each = 30)))
  expect_gt(max(yrep), 1)
  nb <- data.frame(x = 0.5, z = 0, succ = c(0, 40), trials = c(1, 50))
  yrep <- rstantools::posterior_predict(xb, nb)
  expect_true(all(yrep[, 1] <= 1) && max(yrep[, 2]) > 1)
  expect_true(all(rstantools::posterior_predict(xb, nb[, 1:2], weights = 1) <= 1))
  for (call in list(quote(rstantools::posterior_predict(xb, nb[, 1:2])),
                    quote(rstantools::log_lik(xb, nb[, 1:2], y = c(0, 1))))) {
    expect_error(eval(call), paste0("needs the trials of the new rows: give the columns ",
                                    "`succ` and `trials - succ` of the response"),
                 label = deparse(call))
  }
  # Term labels that are not the fit's are refused, with the fit's labels.
  for (arg in c("terms", "exclude")) {
    args <- list(x, nd)
    args[[arg]] <- c("s(x)", "s(zzz)")
    expect_error(do.call(predict, args),
                 paste0("`", arg, "` names \"s\\(zzz\\)\", which is not a term of the ",
                        "fit; its terms are \"s\\(x\\)\", \"z\""))
  }
})
