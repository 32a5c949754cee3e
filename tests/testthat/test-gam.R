skip_if_not_installed("mgcv")

gam_data <- function(n = 150, seed = 21) {
  set.seed(seed)
  d <- data.frame(x0 = runif(n), x1 = runif(n), x2 = runif(n))
  d$mu <- exp(0.5 + sin(2 * pi * d$x0) + 0.5 * d$x1 * d$x2)
  d$off <- log(runif(n, 0.5, 2))
  d$w <- runif(n, 0.5, 2)
  d$yg <- d$mu + rnorm(n, sd = 1 / sqrt(d$w))
  d$yp <- rpois(n, d$mu * exp(d$off))
  d$succ <- rbinom(n, 5, plogis(log(d$mu) - 1))
  d$ygam <- rgamma(n, 3, 3 / d$mu)
  d$ynb <- rnbinom(n, mu = d$mu, size = 3)
  d
}
d <- gam_data()

# Fits that between them use every way mgcv builds its penalty: a tensor
# product with two penalties, linked smoothing parameters, a fixed one and a
# parametric penalty, with prior weights, an offset and each family.
fits <- list(
  gaussian = mgcv::gam(yg ~ s(x0) + te(x1, x2, k = c(4, 4)), weights = w, data = d,
                       method = "REML"),
  poisson = mgcv::gam(yp ~ s(x0) + te(x1, x2, k = c(4, 4)) + offset(off),
                      family = poisson, data = d, method = "REML"),
  binomial = mgcv::gam(cbind(succ, 5 - succ) ~ s(x0, id = 1) + s(x1, id = 1),
                       family = binomial, data = d),
  gamma = mgcv::gam(ygam ~ s(x0) + s(x1, sp = 0.5), family = Gamma(link = "log"),
                    data = d, method = "REML"),
  nb = mgcv::gam(ynb ~ s(x0) + x1, family = mgcv::nb(), data = d,
                 paraPen = list(x1 = list(diag(1))), method = "REML"),
  negbin = mgcv::gam(ynb ~ s(x0, k = 6), family = mgcv::negbin(3), data = d)
)

lp_gradient <- function(inp, beta) {
  family_loglik(inp$X, beta, inp$y, inp$family, inp$weights, inp$offset, inp$scale,
                inp$theta)$gradient - drop(inp$S %*% beta) / inp$scale
}

test_that("the fit's coefficients are the mode of the rebuilt log posterior", {
  # mgcv's estimate maximises its penalised likelihood, so the gradient of the
  # sampler's log posterior must vanish there; a penalty matrix that is
  # missing, misplaced or wrongly scaled shows up at once.
  for (nm in names(fits)) {
    b <- fits[[nm]]
    inp <- mh_gam_inputs(b)
    g <- lp_gradient(inp, coef(b))
    expect_lt(max(abs(g)), 1e-5 * max(1, abs(family_loglik(
      inp$X, coef(b), inp$y, inp$family, inp$weights, inp$offset, inp$scale,
      inp$theta)$gradient)))
    expect_equal(unname(drop(inp$X %*% coef(b)) + inp$offset), unname(b$linear.predictors),
                 tolerance = 1e-8, label = nm)
    expect_identical(inp$scale, b$sig2)
    expect_identical(inp$weights, unname(b$prior.weights))
    expect_identical(inp$mode, coef(b))
  }
  # Dropping the parametric (paraPen) penalty on x1 moves the mode.
  inp <- mh_gam_inputs(fits$nb)
  inp$S[2, 2] <- 0
  expect_gt(max(abs(lp_gradient(inp, coef(fits$nb)))), 1e-3)
})

test_that("for canonical links the curvature of the log posterior is the inverse of Vp", {
  # Vp = (X'WX + S)^-1 * scale, the curvature of l(beta) - beta'S beta/(2 scale).
  for (nm in c("gaussian", "poisson", "binomial")) {
    b <- fits[[nm]]
    inp <- mh_gam_inputs(b)
    p <- length(coef(b))
    h <- 1e-5
    H <- vapply(seq_len(p), function(j) {
      e <- replace(numeric(p), j, h)
      (lp_gradient(inp, coef(b) + e) - lp_gradient(inp, coef(b) - e)) / (2 * h)
    }, numeric(p))
    expect_equal(unname(-H), unname(solve(b$Vp)), tolerance = 1e-6, label = nm)
    expect_equal(unname(inp$V), unname(b$Vp), tolerance = 1e-12)
  }
  # The gaussian penalty also follows from Vp in closed form.
  b <- fits$gaussian
  inp <- mh_gam_inputs(b)
  S_from_vp <- b$sig2 * solve(b$Vp) - crossprod(inp$X * sqrt(inp$weights))
  expect_equal(inp$S, unname(S_from_vp), tolerance = 1e-6)
})

test_that("families and links map to the built-in families, others are refused", {
  expect_identical(vapply(fits, function(b) mh_gam_inputs(b)$family, ""),
                   c(gaussian = "gaussian", poisson = "poisson", binomial = "binomial",
                     gamma = "gamma", nb = "nb", negbin = "nb"))
  expect_identical(mh_gam_inputs(fits$nb)$theta, fits$nb$family$getTheta(TRUE))
  expect_identical(mh_gam_inputs(fits$negbin)$theta, 3)
  expect_null(mh_gam_inputs(fits$poisson)$theta)
  expect_equal(mh_gam_inputs(fits$binomial)$y, d$succ / 5)
  expect_equal(mh_gam_inputs(fits$binomial)$weights, rep(5, nrow(d)))

  refused <- list(
    list(quasipoisson(), "quasipoisson with link log"),
    list(poisson(link = "sqrt"), "poisson with link sqrt"),
    list(binomial(link = "probit"), "binomial with link probit"),
    list(Gamma(), "Gamma with link inverse"),
    list(gaussian(link = "log"), "gaussian with link log")
  )
  for (case in refused) {
    fit <- mgcv::gam(yp + 1 ~ x0, family = case[[1]],
                     data = transform(d, yp = if (case[[1]]$family == "binomial") {
                       as.numeric(yp > 2) - 1
                     } else {
                       yp
                     }))
    expect_error(mh_gam(fit), paste0("supports the families gaussian \\(identity link\\), ",
                                     "poisson \\(log\\), .*", case[[2]]))
  }
  expect_error(mh_gam(lm(yg ~ x0, data = d)),
               "`object` must be a model fitted by mgcv::gam\\(\\) or mgcv::bam\\(\\)")
})

test_that("draws of a well-identified model centre on the fit's coefficients", {
  b <- mgcv::gam(yp ~ s(x0, k = 6) + x1 + offset(off), family = poisson, data = d,
                 method = "REML")
  set.seed(17)
  res <- mh_gam(b, n_draws = 3000, chains = 2)
  se <- sqrt(diag(b$Vp))
  expect_identical(colnames(res$draws), names(coef(b)))
  expect_lt(max(abs(colMeans(res$draws) - coef(b)) / se), 0.2)
  expect_lt(max(abs(apply(res$draws, 2, sd) / se - 1)), 0.2)
  expect_gt(min(res$accept), 0.5)
  # The adapter hands exactly its inputs to mh_sample().
  inp <- mh_gam_inputs(b)
  set.seed(17)
  direct <- mh_sample(inp$X, inp$y, inp$family, inp$mode, inp$V, S = inp$S,
                      weights = inp$weights, offset = inp$offset, scale = inp$scale,
                      n_draws = 3000, chains = 2)
  expect_identical(res$draws, direct$draws)
})
