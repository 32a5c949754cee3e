# mh_glm()'s priors besides the normal one: the compiled densities, the
# posteriors they give against quadrature, drawing from the priors alone,
# posterior_vs_prior(), the refusals, and (on request) rstanarm's posteriors.

priors_lp <- function(X, y, family, aux, terms, par, location = numeric(),
                      precision = matrix(0, 0, 0)) {
  w <- rep(1, length(y))
  off <- rep(0, length(y))
  totals <- morvane:::glm_totals_cpp(list(morvane:::glm_totals_states_cpp(y, w, aux)))
  morvane:::glm_log_posterior_cpp(X, y, w, off, family, 1, aux, location, precision, terms,
                                  totals, as.matrix(par), 1L)
}

pack <- function(aux = c(0, 0, 1, 1), kind = numeric(), location = numeric(),
                 scale = numeric(), df = numeric(), rows = matrix(0, 0, p), p) {
  morvane:::pack_prior_terms(aux, list(kind = kind, location = location, scale = scale,
                                       df = df), rows, p)
}

test_that("the compiled priors are their densities, on combinations of the coefficients", {
  set.seed(5)
  n <- 30
  X <- cbind(1, rnorm(n), rnorm(n))
  y <- rpois(n, exp(0.2 + 0.3 * X[, 2]))
  rows <- rbind(c(1, 0.4, -0.3), c(0, 1, 0), c(0, 0.5, 2))
  loc <- c(0.1, -0.2, 0.3)
  s <- c(0.7, 1.5, 2)
  ll <- function(b) sum(dpois(y, exp(drop(X %*% b)), log = TRUE))
  r <- function(b) drop(rows %*% b) - loc
  # The lasso's marginal: the Laplace terms with a chi-square scale factor
  # integrated out numerically.
  lasso_ref <- function(b, df) {
    f <- function(L) vapply(L, function(l) {
      prod(exp(-abs(r(b)) / (s * l)) / (2 * s * l)) * dchisq(l, df)
    }, 0)
    log(integrate(f, 0, Inf, rel.tol = 1e-10)$value)
  }
  cases <- list(
    student_t = list(kind = 3, df = c(3, 1, 7),
                     ref = function(b) sum(dt(r(b) / s, c(3, 1, 7), log = TRUE))),
    laplace = list(kind = 4, df = c(0, 0, 0), ref = function(b) sum(-abs(r(b)) / s)),
    lasso = list(kind = 6, df = c(2.5, 2.5, 2.5), ref = function(b) lasso_ref(b, 2.5))
  )
  pars <- list(c(0.2, 0.3, -0.1), c(-0.5, 1.2, 0.8), c(1, -2, 0.05))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    v <- pack(kind = rep(cs$kind, 3), location = loc, scale = s, df = cs$df, rows = rows,
              p = 3)
    lp <- priors_lp(X, y, "poisson", "none", v, do.call(cbind, pars))
    ref <- vapply(pars, function(b) ll(b) + cs$ref(b), 0)
    expect_equal(lp[-1] - lp[1], ref[-1] - ref[1], tolerance = 1e-8, label = nm)
  }

  # A lasso over many coefficients, whose Bessel function of high order
  # overflows unless formed on the log scale: against quadrature of the
  # scale factor's integral, scaled at its peak.
  k <- 300
  Xk <- matrix(rnorm(n * k, 0, 0.01), n, k)
  sk <- rep(0.5, k)
  lasso_log <- function(b) {
    T <- sum(abs(b) / sk)
    g <- function(l) (2.5 / 2 - 1 - k) * log(l) - T / l - l / 2
    peak <- optimize(g, c(1e-6, 1e4), maximum = TRUE)$objective
    peak + log(integrate(function(l) exp(g(l) - peak), 0, Inf, rel.tol = 1e-10)$value)
  }
  bk <- cbind(rnorm(k, 0, 0.05), rnorm(k, 0, 0.2))
  vk <- pack(kind = rep(6, k), location = rep(0, k), scale = sk, df = rep(2.5, k),
             rows = diag(k), p = k)
  lp <- priors_lp(Xk, y, "poisson", "none", vk, bk)
  llk <- apply(bk, 2, function(b) sum(dpois(y, exp(drop(Xk %*% b)), log = TRUE)))
  expect_true(all(is.finite(lp)))
  expect_equal(lp[2] - lp[1], (llk[2] + lasso_log(bk[, 2])) - (llk[1] + lasso_log(bk[, 1])),
               tolerance = 1e-8)

  # At its location the lasso's density is its limit there (finite when
  # df / 2 exceeds the number of terms).
  one <- pack(kind = 6, location = 0.1, scale = 0.7, df = 5, rows = rows[1, , drop = FALSE],
              p = 3)
  at <- c(0.1, 0, 0)
  lp <- priors_lp(X, y, "poisson", "none", one, cbind(at, at + c(1e-9, 0, 0)))
  expect_true(is.finite(lp[1]))
  expect_equal(lp[1], lp[2], tolerance = 1e-8)

  # The priors of sigma, on the half-line, with the Jacobian of log sigma;
  # the exponential one packed is the scalar rate's, to the bit.
  yg <- rnorm(n, 1, 2)
  X1 <- X[, 1, drop = FALSE]
  aux_cases <- list(
    normal = list(c(2, 1, 3, 1), function(a) dnorm(a, 1, 3, log = TRUE)),
    student_t = list(c(3, 0, 2, 4), function(a) dt(a / 2, 4, log = TRUE)),
    exponential = list(c(1, 0.6, 1, 1), function(a) dexp(a, 0.6, log = TRUE))
  )
  upars <- cbind(c(0.9, log(1.5)), c(1.3, log(3)), c(0.5, log(0.4)))
  for (nm in names(aux_cases)) {
    cs <- aux_cases[[nm]]
    lp <- priors_lp(X1, yg, "gaussian", "sigma", pack(aux = cs[[1]], p = 1), upars)
    ref <- apply(upars, 2, function(u) {
      sum(dnorm(yg, u[1], exp(u[2]), log = TRUE)) + cs[[2]](exp(u[2])) + u[2]
    })
    expect_equal(lp[-1] - lp[1], ref[-1] - ref[1], tolerance = 1e-10, label = nm)
  }
  expect_identical(priors_lp(X1, yg, "gaussian", "sigma", pack(aux = c(1, 0.6, 1, 1), p = 1),
                             upars),
                   priors_lp(X1, yg, "gaussian", "sigma", 0.6, upars))
  # Packed priors that do not fit the model are refused.
  bad <- list(pack(kind = 3, location = 0, scale = 1, df = 1, rows = matrix(1, 1, 1), p = 1),
              pack(kind = 3, location = 0, scale = -1, df = 1, rows = matrix(1, 1, 3), p = 3),
              pack(kind = 9, location = 0, scale = 1, df = 1, rows = matrix(1, 1, 3), p = 3),
              pack(kind = c(6, 6), location = c(0, 0), scale = c(1, 1), df = c(1, 2),
                   rows = diag(3)[1:2, ], p = 3))
  for (v in bad) {
    expect_error(priors_lp(X, y, "poisson", "none", v, pars[[1]]),
                 "Invalid compiled glm sampler inputs.")
  }
})

test_that("each prior gives the posterior that quadrature gives", {
  skip_if_not_installed("posterior")
  # One coefficient and a strong enough prior that it matters.
  d <- data.frame(x = c(-1, -0.5, 0, 0.5, 1, 1.5), y = c(0, 1, 0, 2, 1, 3))
  cases <- list(
    list(prior = student_t(3, 0.5, 0.4), logd = function(b) dt((b - 0.5) / 0.4, 3, log = TRUE)),
    list(prior = cauchy(0, 0.2), logd = function(b) dcauchy(b, 0, 0.2, log = TRUE)),
    list(prior = laplace(0, 0.3), logd = function(b) -abs(b) / 0.3),
    list(prior = lasso(3, 0, 0.2), logd = function(b) {
      vapply(b, function(bb) log(integrate(function(l) {
        exp(-abs(bb) / (0.2 * l)) / (0.4 * l) * dchisq(l, 3)
      }, 0, Inf)$value), 0)
    })
  )
  for (cs in cases) {
    post <- function(b) {
      vapply(b, function(bb) sum(dpois(d$y, exp(bb * d$x), log = TRUE)), 0) + cs$logd(b)
    }
    grid <- seq(-4, 4, length.out = 8001)
    w <- exp(post(grid) - max(post(grid)))
    m <- sum(grid * w) / sum(w)
    s <- sqrt(sum((grid - m)^2 * w) / sum(w))
    set.seed(21)
    fit <- suppressWarnings(mh_glm(y ~ 0 + x, data = d, family = poisson(), prior = cs$prior,
                                   n_draws = 4000, chains = 2))
    mo <- draws_moments(morvane_array(fit))["x", ]
    label <- cs$prior$dist
    expect_lt(abs(mo[["mean"]] - m) / mo[["mcse_mean"]], 4, label = label)
    expect_lt(abs(mo[["sd"]] / s - 1), 0.05, label = label)
  }
})

test_that("the search for the mode of a t prior's posterior finds its maximum", {
  fit <- suppressWarnings(mh_glm(am ~ wt + hp, family = binomial(), data = mtcars,
                                 prior = student_t(2, 0, 1), prior_intercept = cauchy(0, 5),
                                 n_draws = 20, chains = 1))
  X <- model.matrix(fit)
  xbar <- colMeans(X[, -1])
  f <- function(b) {
    eta <- drop(X %*% b)
    sum(dbinom(mtcars$am, 1, plogis(eta), log = TRUE)) + sum(dt(b[-1], 2, log = TRUE)) +
      dcauchy(b[1] + sum(xbar * b[-1]), 0, 5, log = TRUE)
  }
  opt <- optim(fit$proposal$mode, f, control = list(fnscale = -1, reltol = 1e-14),
               method = "BFGS")
  expect_equal(unname(fit$proposal$mode), unname(opt$par), tolerance = 1e-4)
  # The proposal's covariance is the inverse curvature there, up to the
  # scale the pilot chose.
  H <- optimHess(fit$proposal$mode, f)
  ratio <- unname(fit$proposal$V) / unname(solve(-H))
  expect_equal(ratio, matrix(ratio[1], 3, 3), tolerance = 1e-3)
})

test_that("autoscaling and the record of the priors follow rstanarm", {
  fit <- mh_glm(mpg ~ wt + am, data = mtcars, n_draws = 3, chains = 1,
                prior = student_t(4, 0, 2.5, autoscale = TRUE),
                prior_intercept = student_t(3, 0, 10, autoscale = TRUE),
                prior_aux = cauchy(0, 1, autoscale = TRUE))
  ps <- rstantools::prior_summary(fit)
  # rstanarm's adjusted scales for this model, as for its normal() priors.
  expect_equal(unname(round(ps$prior$adjusted_scale, 2)), c(15.40, 30.20))
  expect_identical(ps$prior$dist, "student_t")
  # The intercept's location is mean(y) only for the default prior.
  expect_equal(ps$prior_intercept$location, 0)
  expect_equal(ps$prior_intercept$adjusted_scale, 10 * sd(mtcars$mpg))
  expect_equal(ps$prior_aux$adjusted_scale, sd(mtcars$mpg))
  out <- capture.output(print(ps))
  expect_true(any(grepl("student_t(df = 4, location = 0, scale = [15.4,30.2])", out,
                        fixed = TRUE)))
  expect_true(any(grepl("cauchy(location = 0, scale = 6.03)", out, fixed = TRUE)))
  # rstanarm's own constructors give the same draws as this package's.
  skip_if_not_installed("rstanarm")
  run <- function(prior, prior_aux) {
    set.seed(8)
    suppressWarnings(mh_glm(mpg ~ wt, data = mtcars, prior = prior, prior_aux = prior_aux,
                            n_draws = 50, chains = 1))$draws
  }
  expect_identical(run(rstanarm::cauchy(0, 3), rstanarm::student_t(3, 0, 2)),
                   run(cauchy(0, 3), student_t(3, 0, 2)))
  expect_identical(run(rstanarm::lasso(2), rstanarm::normal(1, 2)),
                   run(lasso(2), normal(1, 2)))
})

test_that("prior_PD = TRUE draws from the priors and keeps the data for the methods", {
  skip_if_not_installed("posterior")
  set.seed(4)
  d <- data.frame(x = c(1, 2, 3, 4, 10), n = c(5, 8, 2, 9, 4))
  d$s <- c(1, 6, 2, 3, 4)
  fit <- suppressWarnings(mh_glm(cbind(s, n - s) ~ x, family = binomial(), data = d,
                                 prior = normal(0.5, 2), prior_intercept = student_t(5, 1, 1),
                                 prior_PD = TRUE, n_draws = 4000, chains = 2))
  mo <- draws_moments(morvane_array(fit))
  # The slope's prior is normal(0.5, 2); the intercept as written is the
  # centred one, student_t(5, 1, 1), minus mean(x) times the slope.
  expect_lt(abs(mo["x", "mean"] - 0.5) / mo["x", "mcse_mean"], 4)
  expect_lt(abs(mo["x", "sd"] / 2 - 1), 0.05)
  centred <- fit$draws[, "(Intercept)"] + mean(d$x) * fit$draws[, "x"]
  expect_lt(abs(median(centred) - 1), 0.1)
  expect_equal(unname(quantile(centred, c(0.1, 0.9))), 1 + qt(c(0.1, 0.9), 5), tolerance = 0.05)
  # The likelihood was left out of the chain only.
  expect_equal(fit$model$weights, d$n)
  expect_equal(dim(rstantools::posterior_predict(fit, draws = 7)), c(7L, 5L))
  expect_true(all(rstantools::posterior_predict(fit, draws = 50) <= rep(d$n, each = 50)))

  # The gaussian sigma's prior.
  set.seed(5)
  g <- suppressWarnings(mh_glm(mpg ~ wt, data = mtcars, prior_PD = TRUE,
                               prior_aux = exponential(2), n_draws = 4000, chains = 2))
  mo <- draws_moments(morvane_array(g))
  expect_lt(abs(mo["sigma", "mean"] - 0.5) / mo["sigma", "mcse_mean"], 4)

  cases <- list(
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior = NULL, prior_PD = TRUE)),
         "needs every prior proper; the coefficients `wt` have flat priors"),
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior_aux = NULL, prior_PD = TRUE)),
         "the prior of sigma is flat"),
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior_PD = "yes")),
         "`prior_PD` must be TRUE or FALSE")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("priors that mh_glm() does not take are refused with what to use instead", {
  cases <- list(
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior = hs())),
         "`prior = hs\\(\\)` is not supported .*use `lasso\\(\\)` or `laplace\\(\\)`"),
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior = hs_plus())), "`prior = hs_plus\\(\\)`"),
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior = list(dist = "hs", df = 1))),
         "`prior = hs\\(\\)`"),
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior = R2(0.5))),
         "prior of rstanarm's stan_lm\\(\\) .*`student_t\\(\\)`"),
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior_intercept = laplace())),
         "`prior_intercept` must be normal\\(\\), student_t\\(\\) or cauchy\\(\\)"),
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior_aux = lasso())),
         "`prior_aux` must be exponential\\(\\), normal\\(\\), student_t\\(\\) or cauchy\\(\\)"),
    list(quote(mh_glm(mpg ~ wt + hp, data = mtcars, prior = student_t(c(1, 2, 3)))),
         "one `df`, or one for each of the 2"),
    list(quote(mh_glm(mpg ~ wt, data = mtcars, prior_intercept = student_t(location = 1:2))),
         "single location and scale"),
    list(quote(student_t(df = 0)), "`df` must be positive"),
    list(quote(lasso(df = c(1, 2))), "`df` must be a single positive"),
    list(quote(laplace(scale = -1)), "`scale` must be positive")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("posterior_vs_prior() shows the prior-only refit against the posterior", {
  skip_if_not_installed("ggplot2")
  set.seed(9)
  fit <- suppressWarnings(mh_glm(mpg ~ wt, data = mtcars, prior = normal(0, 1),
                                 n_draws = 1000, chains = 2))
  g <- suppressWarnings(posterior_vs_prior(fit, pars = c("wt", "sigma"), prob = 0.8,
                                           n_draws = 3000))
  expect_s3_class(g, "ggplot")
  tab <- g$data
  expect_identical(as.character(tab$parameter), c("wt", "sigma", "wt", "sigma"))
  expect_identical(as.character(tab$timing), rep(c("prior", "posterior"), each = 2))
  prior_wt <- tab[tab$timing == "prior" & tab$parameter == "wt", ]
  expect_equal(c(prior_wt$lower, prior_wt$upper), qnorm(c(0.1, 0.9)), tolerance = 0.1)
  post_wt <- tab[tab$timing == "posterior" & tab$parameter == "wt", ]
  expect_equal(post_wt$estimate, median(fit$draws[, "wt"]))
  expect_s3_class(posterior_vs_prior(fit, regex_pars = "^w", group_by_parameter = TRUE,
                                     color_by = "vs", n_draws = 200), "ggplot")
  expect_error(posterior_vs_prior(fit, prob = 1.5), "`prob` must be a single number")
})

# stan_glm()'s posteriors under the same calls. Slow (one Stan fit per case):
# set MORVANE_RSTANARM_PRIORS=true to run it.
test_that("the priors give stan_glm()'s posteriors", {
  skip_if_not_installed("rstanarm")
  skip_if_not_installed("posterior")
  skip_if_not(nzchar(Sys.getenv("MORVANE_RSTANARM_PRIORS")),
              "set MORVANE_RSTANARM_PRIORS to compare with rstanarm")
  suppressPackageStartupMessages(requireNamespace("rstanarm"))
  for (nm in names(prior_reference_cases())) {
    cs <- prior_reference_cases()[[nm]]
    cmp <- compare_with_stan_glm(cs, seed = 3)
    expect_lt(max(abs(cmp$z)), 4, label = nm)
    expect_lt(max(abs(cmp$sd_ratio - 1)), 0.1, label = nm)
  }
})
