# The likelihood evaluator: every family's value and gradient, the numerical
# edges of the kernel, and the shapes of its result.

test_that("every family's value and gradient match the plain R computation", {
  for (family in likelihood_families) {
    for (scale in c(1, 1.7)) {
      fx <- likelihood_fixture(family, seed = 11)
      expected <- reference_likelihood(fx, scale = scale)
      res <- compiled_likelihood(fx, scale = scale)
      info <- paste(family, "scale", scale)
      expect_equal(res$value, expected$value, tolerance = 1e-10, info = info)
      expect_equal(res$gradient, expected$gradient, tolerance = 1e-10, info = info)
    }
  }
})

test_that("value differences equal differences of R's own log densities", {
  # The terms leave out what does not depend on the linear predictor, so the
  # change between two coefficient vectors must match R's densities exactly.
  log_density <- list(
    gaussian = function(y, e) dnorm(y, e, sqrt(2), log = TRUE),
    poisson = function(y, e) dpois(y, exp(e), log = TRUE),
    binomial = function(y, e) dbinom(y, 1, plogis(e), log = TRUE),
    gamma = function(y, e) dgamma(y, shape = 2, scale = exp(e) / 2, log = TRUE),
    nb = function(y, e) dnbinom(y, size = 2.5, mu = exp(e), log = TRUE)
  )
  scales <- c(gaussian = 2, poisson = 1, binomial = 1, gamma = 0.5, nb = 1)
  for (family in likelihood_families) {
    fx <- likelihood_fixture(family, seed = 5)
    b1 <- fx$beta
    b2 <- fx$beta + c(0.2, -0.1, 0.15)
    dens <- function(b) sum(fx$weights * log_density[[family]](fx$y, drop(fx$X %*% b) + fx$offset))
    v1 <- compiled_likelihood(fx, scale = scales[[family]], beta = b1)$value
    v2 <- compiled_likelihood(fx, scale = scales[[family]], beta = b2)$value
    expect_equal(v2 - v1, dens(b2) - dens(b1), tolerance = 1e-9, info = family)
  }
})

test_that("the gradient agrees with central finite differences of the value", {
  h <- 1e-6
  for (family in likelihood_families) {
    fx <- likelihood_fixture(family, seed = 23, n = 9, p = 3)
    grad <- compiled_likelihood(fx, scale = 1.3)$gradient
    numeric_grad <- vapply(seq_along(fx$beta), function(j) {
      step <- replace(numeric(length(fx$beta)), j, h)
      (compiled_likelihood(fx, scale = 1.3, beta = fx$beta + step, gradient = FALSE)$value -
         compiled_likelihood(fx, scale = 1.3, beta = fx$beta - step, gradient = FALSE)$value) /
        (2 * h)
    }, numeric(1))
    expect_equal(grad, numeric_grad, tolerance = 1e-6, info = family)
  }
})

test_that("the gradient is empty unless requested and the value does not depend on it", {
  for (family in likelihood_families) {
    fx <- likelihood_fixture(family, seed = 2)
    with_grad <- compiled_likelihood(fx, gradient = TRUE)
    without <- compiled_likelihood(fx, gradient = FALSE)
    expect_identical(without$gradient, numeric(0))
    expect_identical(without$value, with_grad$value)
    expect_identical(names(with_grad), c("value", "gradient"))
    expect_identical(names(without), c("value", "gradient"))
    expect_length(with_grad$gradient, 3)
  }
})

test_that("zero weights skip the observation, whatever its y and offset hold", {
  for (family in likelihood_families) {
    fx <- likelihood_fixture(family, seed = 3, n = 6)
    # Two extra rows with +0 and -0 weights and values that poison any sum.
    padded <- fx
    padded$X <- rbind(fx$X, c(1, 0.5, -0.5), c(1, 2, 3))
    padded$y <- c(fx$y, NaN, NA)
    padded$offset <- c(fx$offset, Inf, NaN)
    padded$weights <- c(fx$weights, 0, -0)
    expect_equal(compiled_likelihood(padded, scale = 1.2),
                 compiled_likelihood(fx, scale = 1.2), tolerance = 1e-14, info = family)
  }
})

test_that("all-zero weights give the value 0 and a zero gradient", {
  for (family in likelihood_families) {
    fx <- likelihood_fixture(family, seed = 4, n = 5)
    fx$weights <- rep(0, 5)
    fx$y <- c(NaN, NA, Inf, -Inf, 1)
    fx$offset <- c(Inf, NaN, 0, NA, -Inf)
    for (scale in c(1, 0)) {
      res <- compiled_likelihood(fx, scale = scale)
      expect_identical(res$value, 0, info = paste(family, scale))
      expect_identical(res$gradient, numeric(3), info = paste(family, scale))
    }
  }
})

test_that("observations without rows give 0 and a gradient of p zeros", {
  for (family in likelihood_families) {
    fx <- list(family = family, X = matrix(0, 0, 2), beta = c(0.5, -1), y = numeric(0),
               weights = numeric(0), offset = numeric(0), theta = 2)
    res <- compiled_likelihood(fx)
    expect_identical(res, list(value = 0, gradient = c(0, 0)), info = family)
    expect_identical(compiled_likelihood(fx, gradient = FALSE)$gradient, numeric(0))
  }
})

test_that("without columns the linear predictor is the offset alone", {
  for (family in likelihood_families) {
    fx <- likelihood_fixture(family, seed = 6, n = 6, p = 0)
    expect_identical(dim(fx$X), c(6L, 0L))
    expected <- reference_likelihood(fx, scale = 0.8)
    expect_true(is.finite(expected$value))
    for (gradient in c(TRUE, FALSE)) {
      res <- compiled_likelihood(fx, scale = 0.8, gradient = gradient)
      expect_equal(res$value, expected$value, tolerance = 1e-10, info = family)
      expect_identical(res$gradient, numeric(0))
    }
  }
})

test_that("binomial, nb and poisson stay exact or fail cleanly at huge linear predictors", {
  # One observation, so the gradient is the score itself. Values worked out
  # by hand.
  cases <- list(
    list("binomial", y = 1, e = 800, theta = 1, value = 0, gradient = 0),
    list("binomial", y = 0, e = -800, theta = 1, value = 0, gradient = 0),
    list("binomial", y = 0, e = 800, theta = 1, value = -800, gradient = -1),
    list("binomial", y = 1, e = -800, theta = 1, value = -800, gradient = 1),
    list("nb", y = 3, e = 800, theta = 2, value = 2400 - 5 * (800 - log(2)), gradient = -2),
    list("nb", y = 3, e = -800, theta = 2, value = -2400, gradient = 3),
    list("nb", y = 0, e = 800, theta = 2, value = -2 * (800 - log(2)), gradient = -2),
    list("nb", y = 0, e = -800, theta = 2, value = 0, gradient = 0),
    list("poisson", y = 1, e = 710, theta = 1, value = -Inf, gradient = -Inf),
    list("poisson", y = 2, e = -800, theta = 1, value = -1600, gradient = 2)
  )
  for (case in cases) {
    res <- one_observation(case[[1]], y = case$y, e = case$e, theta = case$theta)
    info <- paste(case[[1]], "y", case$y, "e", case$e)
    expect_equal(res$value, case$value, tolerance = 1e-12, info = info)
    expect_equal(res$gradient, case$gradient, tolerance = 1e-12, info = info)
  }
})

test_that("the logistic of 0 is exactly one half", {
  res <- one_observation("binomial", y = 0, e = 0)
  expect_identical(res$gradient, -0.5)
  expect_equal(res$value, -log(2), tolerance = 1e-15)
})

test_that("a huge linear predictor reached through the offset behaves the same", {
  res <- likelihood_routine(list(X = matrix(c(1, 1), 2, 1), beta = 0, y = c(1, 0),
                                 weights = c(1, 1), offset = c(800, -800), family = "binomial",
                                 scale = 1, theta = 1, gradient = TRUE))
  expect_equal(res$value, 0, tolerance = 1e-12)
  expect_equal(res$gradient, 0, tolerance = 1e-12)
})

test_that("nb with an invalid theta gives negative infinity", {
  fx <- likelihood_fixture("nb", seed = 7, n = 5)
  fx$y[1] <- 0
  fx$y[3] <- 4
  # theta = 0: infinite or NaN terms, but every score factor is exactly 0.
  res <- compiled_likelihood(fx, theta = 0)
  expect_identical(res$value, -Inf)
  expect_identical(res$gradient, numeric(3))
  for (theta in c(-1, NaN, Inf)) {
    res <- compiled_likelihood(fx, theta = theta)
    expect_identical(res$value, -Inf, info = theta)
    expect_length(res$gradient, 3)
    expect_true(all(is.nan(res$gradient)), info = theta)
  }
})

test_that("families other than nb ignore theta", {
  for (family in setdiff(likelihood_families, "nb")) {
    fx <- likelihood_fixture(family, seed = 8)
    reference <- compiled_likelihood(fx, theta = 1)
    for (theta in c(0, -3, NaN, Inf)) {
      expect_identical(compiled_likelihood(fx, theta = theta), reference,
                       info = paste(family, theta))
    }
  }
})

test_that("a NaN or NA weight gives negative infinity and a non-finite gradient", {
  for (family in likelihood_families) {
    fx <- likelihood_fixture(family, seed = 9, n = 5)
    fx$weights[4] <- NaN
    res <- compiled_likelihood(fx)
    expect_identical(res$value, -Inf, info = family)
    expect_length(res$gradient, 3)
    expect_true(all(is.nan(res$gradient)), info = family)
    fx$weights[4] <- NA_real_
    res <- compiled_likelihood(fx)
    expect_identical(res$value, -Inf, info = family)
    expect_true(all(is.na(res$gradient)), info = family)
  }
})

test_that("a zero scale gives negative infinity and a negative scale flips every sign", {
  for (family in likelihood_families) {
    fx <- likelihood_fixture(family, seed = 10)
    expect_identical(compiled_likelihood(fx, scale = 0)$value, -Inf, info = family)
    pos <- compiled_likelihood(fx, scale = 1.5)
    neg <- compiled_likelihood(fx, scale = -1.5)
    expect_equal(neg$value, -pos$value, tolerance = 1e-14, info = family)
    expect_equal(neg$gradient, -pos$gradient, tolerance = 1e-14, info = family)
  }
})

test_that("responses outside the usual support are evaluated unchanged", {
  cases <- list(
    list("poisson", y = -1, e = 0, scale = 2, value = -0.5, gradient = -1),
    list("binomial", y = 2, e = 1, scale = 1, value = 2 - log1p(exp(1)),
         gradient = 2 - plogis(1)),
    list("gamma", y = 0, e = 0.5, scale = 1, value = -0.5, gradient = -1),
    list("gamma", y = -1, e = 0, scale = 1, value = 1, gradient = -2)
  )
  for (case in cases) {
    res <- one_observation(case[[1]], y = case$y, e = case$e, scale = case$scale)
    expect_equal(res$value, case$value, tolerance = 1e-12, info = case[[1]])
    expect_equal(res$gradient, case$gradient, tolerance = 1e-12, info = case[[1]])
  }
})

test_that("a sum that overflows from finite terms gives negative infinity", {
  # Each gaussian term is -5e307; three of them still fit in a double, four do not.
  at_rows <- function(n) {
    likelihood_routine(list(X = matrix(1, n, 1), beta = 0, y = rep(1e154, n),
                            weights = rep(1, n), offset = rep(0, n), family = "gaussian",
                            scale = 1, theta = 1, gradient = FALSE))$value
  }
  expect_equal(at_rows(3), -1.5e308, tolerance = 1e-12)
  expect_identical(at_rows(4), -Inf)
})

test_that("the evaluator leaves its inputs and R's random stream untouched", {
  fx <- likelihood_fixture("nb", seed = 12)
  # Deep copies: an in-place write into a shared object would change both names.
  before <- lapply(fx[c("X", "beta", "y", "weights", "offset")], function(v) v + 0)
  set.seed(99)
  seed <- .Random.seed
  compiled_likelihood(fx, scale = 1.1)
  expect_identical(.Random.seed, seed)
  expect_identical(fx[c("X", "beta", "y", "weights", "offset")], before)
})

test_that("the module accepts the R side's family names and nothing near them", {
  # family_names in R/families.R is the front end's list; the module's is
  # its own. Every name of the one must work in the other, in all three
  # routines, and near misses must be refused.
  names <- morvane:::family_names
  fx <- likelihood_fixture("poisson", seed = 13)
  sx <- sampler_fixture("poisson")
  for (family in names) {
    expect_true(is.finite(compiled_likelihood(fx, family = family)$value), info = family)
    set.seed(1)
    expect_identical(dim(run_builtin(sx, family = family, n_draws = 2L)$bs), c(2L, 3L))
  }
  near <- c(toupper(names), paste0(names, " "), substr(names, 1, 3), "Gamma", "negbin",
            "quasipoisson", "NA", "")
  for (family in setdiff(near, names)) {
    expect_cpp_error(compiled_likelihood(fx, family = family), "Unsupported sampling likelihood.",
                     "Rcpp::exception")
    expect_cpp_error(run_builtin(sx, family = family), "Unsupported sampling likelihood.",
                     "Rcpp::exception")
  }
})
