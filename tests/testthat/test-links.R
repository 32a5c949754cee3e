# The families under their other links and the inverse gaussian: the
# compiled terms against R's own densities (log-scale where the probability
# underflows), their scores and the records' curvature against numerical
# derivatives, -Inf outside a link's domain, and the samplers and the
# post-processing reaching them through R family objects.

records <- morvane:::builtin_families
linked <- Filter(function(r) isTRUE(r$linked), records)

# rstanarm's neg_binomial_2(link = ) as mh_glm() takes it: the name, and a
# link (the poisson's object, so that any link name goes).
neg_binomial_2_object <- function(link = "sqrt") {
  fam <- list(family = "neg_binomial_2", link = link)
  class(fam) <- "family"
  fam
}

# The compiled term of one observation (value through the blocked pass,
# score through the one-vector pass) at unit weight and scale.
compiled_term <- function(family, y, eta) {
  r <- morvane:::shard_score_cpp(matrix(1), eta, eta, y, 1, 0, family, 1, 1)
  c(value = morvane:::merge_states_cpp(list(r$value), 1L), score = r$score)
}

ig_log_density <- function(y, mu) {
  0.5 * log(1 / (2 * pi * y^3)) - (y - mu)^2 / (2 * mu^2 * y)
}

# R's log density of each family at mean mu, unit scale.
reference_density <- function(base, y, mu) {
  switch(base,
    binomial = stats::dbinom(y, 1, mu, log = TRUE),
    poisson = stats::dpois(y, mu, log = TRUE),
    gaussian = stats::dnorm(y, mu, 1, log = TRUE),
    Gamma = stats::dgamma(y, shape = 1, scale = mu, log = TRUE),
    inverse.gaussian = ig_log_density(y, mu),
    # the negative binomial of size 1
    stats::dnbinom(y, size = 1, mu = mu, log = TRUE))
}

# Each family and link on a grid inside its domain, with a response.
cases <- list(
  binomial_probit = list(eta = c(-6, -1.5, 0, 0.7, 5), y = c(0, 1, 1, 0, 1)),
  binomial_cloglog = list(eta = c(-6, -1.5, 0, 0.7, 2.5), y = c(1, 0, 1, 0, 1)),
  binomial_cauchit = list(eta = c(-60, -1.5, 0, 0.7, 40), y = c(0, 1, 0, 1, 1)),
  binomial_log = list(eta = c(-6, -1.5, -0.3, -0.05), y = c(0, 1, 0, 1)),
  poisson_identity = list(eta = c(0.2, 1, 3.5, 40), y = c(0, 2, 3, 37)),
  poisson_sqrt = list(eta = c(0.3, 1, 2.5, 7), y = c(1, 0, 6, 50)),
  gaussian_log = list(eta = c(-2, 0, 1.2, 3), y = c(0.4, -1, 3, 18)),
  gaussian_inverse = list(eta = c(-2, 0.3, 1.2, 4), y = c(-0.4, 2, 1, 0.3)),
  gamma_inverse = list(eta = c(0.05, 0.5, 1.2, 4), y = c(15, 1, 0.4, 0.3)),
  gamma_identity = list(eta = c(0.05, 0.5, 1.2, 40), y = c(0.2, 1, 0.4, 30)),
  inverse_gaussian = list(eta = c(0.05, 0.5, 1.2, 4), y = c(2, 1, 0.4, 0.7)),
  inverse_gaussian_log = list(eta = c(-2, 0, 1.2, 3), y = c(0.1, 1, 4, 18)),
  inverse_gaussian_identity = list(eta = c(0.05, 0.5, 1.2, 40), y = c(0.2, 1, 0.4, 30)),
  inverse_gaussian_inverse = list(eta = c(0.05, 0.5, 1.2, 4), y = c(15, 1, 0.4, 0.3)),
  nb_identity = list(eta = c(0.2, 1, 3.5, 40), y = c(0, 2, 3, 37)),
  nb_sqrt = list(eta = c(0.3, 1, 2.5, 7), y = c(1, 0, 6, 50)))

test_that("every linked record has its case, and its R object maps back to it", {
  expect_setequal(names(cases), names(linked))
  for (nm in names(linked)) {
    obj <- linked[[nm]]$r_object(1)
    expect_identical(morvane:::object_family(obj$family, obj$link), nm)
    expect_identical(morvane:::check_family_theta(obj, NULL)$family, nm)
    expect_identical(morvane:::glm_family(obj)$family, nm)
  }
  # the reference families keep their rows and codes
  expect_identical(unname(vapply(records[1:5], `[[`, "", "name")),
                   c("gaussian", "poisson", "binomial", "gamma", "nb"))
})

test_that("the compiled terms, scores and curvature agree with R's densities", {
  h <- 1e-5
  for (nm in names(cases)) {
    rec <- linked[[nm]]
    obj <- rec$r_object(1)
    cs <- cases[[nm]]
    y <- cs$y
    eta <- cs$eta
    ref <- function(e) reference_density(obj$family, y, obj$linkinv(e))
    got <- vapply(seq_along(eta), function(i) compiled_term(nm, y[i], eta[i]), numeric(2))
    # the terms leave out what does not depend on the mean: the differences
    # to a nearby predictor with the same response agree
    near <- eta * 1.01 + 0.001
    at_near <- vapply(seq_along(eta), function(i) compiled_term(nm, y[i], near[i])[[1]], 0)
    expect_equal(got["value", ] - at_near, ref(eta) - ref(near), tolerance = 1e-8, info = nm)
    num_score <- (ref(eta + h) - ref(eta - h)) / (2 * h)
    expect_equal(got["score", ], num_score, tolerance = 1e-6, info = nm)
    expect_equal(rec$score(eta, y, 1), got["score", ], tolerance = 1e-12, info = nm)
    s_of <- function(e) vapply(seq_along(e), function(i) compiled_term(nm, y[i], e[i])[[2]], 0)
    num_curv <- -(s_of(eta + h) - s_of(eta - h)) / (2 * h)
    info <- rec$information(eta, y, 1)
    expect_equal(info$observed, num_curv, tolerance = 1e-5, info = nm)
    # the expected information is the observed one at y = mu
    mu <- obj$linkinv(eta)
    expect_equal(rec$information(eta, mu, 1)$observed, info$expected, tolerance = 1e-10,
                 info = nm)
  }
})

test_that("binomial links keep their logs and scores where the probability underflows", {
  eta <- c(-40, -40, 40, 40, -1e4)
  y <- c(0, 1, 0, 1, 1)
  for (link in c("probit", "cauchit", "cloglog")) {
    nm <- paste0("binomial_", link)
    dist <- switch(link, probit = stats::pnorm, cauchit = stats::pcauchy,
                   cloglog = function(q, lower.tail = TRUE, log.p = TRUE) {
                     if (lower.tail) log(-expm1(-exp(q))) else -exp(q)
                   })
    lp <- dist(eta, log.p = TRUE)
    lq <- dist(eta, lower.tail = FALSE, log.p = TRUE)
    want <- ifelse(y == 1, lp, lq)
    got <- vapply(seq_along(eta), function(i) compiled_term(nm, y[i], eta[i]), numeric(2))
    ok <- is.finite(want)
    expect_equal(got["value", ok], want[ok], tolerance = 1e-10, info = nm)
    expect_false(anyNA(got), info = nm)
    expect_true(all(is.finite(got["score", ])), info = nm)
    expect_false(anyNA(linked[[nm]]$information(eta, y, NULL)$observed), info = nm)
  }
  # the probit's score at eta = -40 with a success is the Mills ratio, about 40
  expect_equal(compiled_term("binomial_probit", 1, -40)[["score"]], 40.025, tolerance = 1e-4)
})

test_that("a mean outside a link's range gives -Inf, never NaN", {
  outside <- list(c("poisson_identity", 2, -0.5), c("poisson_sqrt", 1, -0.5),
                  c("binomial_log", 1, 0.2), c("binomial_log", 0, 0),
                  c("gamma_inverse", 1, -0.3), c("gamma_identity", 1, 0),
                  c("inverse_gaussian", 1, -1), c("inverse_gaussian_identity", 1, -2))
  # the compiled log posterior under flat priors, with the auxiliary
  # parameter at 1 where the family has one
  log_post <- function(family, y, eta) {
    aux <- linked[[family]]$aux$name
    gm <- morvane:::glm_model(matrix(1), y, 1, 0, family, NULL, if (is.null(aux)) "none" else aux,
                              numeric(), matrix(0, 0, 0), 0)
    morvane:::glm_log_post(gm, c(eta, if (!is.null(aux)) 0))
  }
  for (cs in outside) {
    info <- paste(cs, collapse = " ")
    y <- as.numeric(cs[2])
    eta <- as.numeric(cs[3])
    expect_identical(log_post(cs[1], y, eta), -Inf, info = info)
    expect_false(is.nan(compiled_term(cs[1], y, eta)[["score"]]), info = info)
    # and a point inside has a finite value
    inside <- if (cs[1] == "binomial_log") -0.5 else 0.5
    expect_true(is.finite(log_post(cs[1], y, inside)), info = info)
  }
  # a zero count at a mean of 0 is certain
  expect_identical(compiled_term("poisson_identity", 0, 0)[["value"]], 0)
})

test_that("a probit posterior matches a grid of the likelihood under flat priors", {
  set.seed(31)
  x <- c(-1.6, -1.1, -0.7, -0.4, -0.2, 0, 0.1, 0.3, 0.5, 0.8, 1.1, 1.4, 1.9, -0.9, 0.6)
  y <- c(0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1)
  d <- data.frame(x = x, y = y)
  fit <- mh_glm(y ~ x, family = binomial(link = "probit"), data = d, prior = NULL,
                prior_intercept = NULL, n_draws = 5000L, chains = 4L, seed = 3)
  draws <- as.matrix(fit)[, c("(Intercept)", "x")]
  a <- seq(-2.5, 3, length.out = 221)
  b <- seq(-1.5, 5, length.out = 261)
  lp <- outer(a, b, Vectorize(function(a, b) {
    sum(stats::pnorm((2 * y - 1) * (a + b * x), log.p = TRUE))
  }))
  p <- exp(lp - max(lp))
  p <- p / sum(p)
  m <- c(sum(rowSums(p) * a), sum(colSums(p) * b))
  s <- sqrt(c(sum(rowSums(p) * a^2), sum(colSums(p) * b^2)) - m^2)
  expect_equal(unname(colMeans(draws)), m, tolerance = 0.08 * max(s))
  expect_equal(unname(apply(draws, 2, stats::sd)), s, tolerance = 0.08)
})

test_that("fits under other links run and post-process with the inverse link", {
  set.seed(7)
  n <- 120
  x <- stats::runif(n, -1, 1)
  cases <- list(
    list(binomial(link = "cloglog"), stats::rbinom(n, 1, 1 - exp(-exp(-0.2 + x)))),
    list(poisson(link = "sqrt"), stats::rpois(n, (2 + x)^2)),
    list(poisson(link = "identity"), stats::rpois(n, 3 + 2 * x)),
    list(Gamma(link = "identity"), stats::rgamma(n, 5, scale = (2 + x) / 5)),
    list(inverse.gaussian(link = "log"),
         morvane:::r_inverse_gaussian(n, exp(0.5 + 0.3 * x), 4)))
  for (cs in cases) {
    fam <- cs[[1]]
    label <- paste(fam$family, fam$link)
    d <- data.frame(x = x, y = cs[[2]])
    fit <- mh_glm(y ~ x, family = fam, data = d, n_draws = 400L, chains = 2L, seed = 1)
    g <- stats::glm(y ~ x, family = fam, data = d, start = c(1, 0.1) * (fam$link != "log"))
    expect_equal(unname(colMeans(as.matrix(fit))[1:2]), unname(stats::coef(g)),
                 tolerance = 0.15, label = label)
    B <- as.matrix(fit)[, 1:2]
    eta <- B %*% t(cbind(1, x))
    epred <- rstantools::posterior_epred(fit)
    expect_equal(unname(epred), unname(fam$linkinv(eta)), tolerance = 1e-12, label = label)
    ll <- rstantools::log_lik(fit)
    expect_true(all(is.finite(ll)), label = label)
    yrep <- rstantools::posterior_predict(fit, draws = 50)
    expect_equal(dim(yrep), c(50L, n), label = label)
  }
})

test_that("log_lik under a link is R's density at the inverse link", {
  set.seed(2)
  n <- 40
  x <- stats::rnorm(n)
  d <- data.frame(x = x, k = stats::rbinom(n, 5, stats::pnorm(0.2 + 0.5 * x)))
  fit <- mh_glm(cbind(k, 5 - k) ~ x, family = binomial(link = "probit"), data = d,
                n_draws = 100L, chains = 1L, seed = 2)
  B <- as.matrix(fit)[, 1:2]
  mu <- stats::pnorm(B %*% t(cbind(1, x)))
  want <- stats::dbinom(matrix(d$k, nrow(mu), n, byrow = TRUE), 5, mu, log = TRUE)
  expect_equal(unname(rstantools::log_lik(fit)), want, tolerance = 1e-10)
  dg <- data.frame(x = x, y = morvane:::r_inverse_gaussian(n, 1 / sqrt(1 + 0.3 * x^2), 3))
  fig <- mh_glm(y ~ x, family = inverse.gaussian(), data = dg, n_draws = 100L, chains = 1L,
                seed = 2)
  dr <- as.matrix(fig)
  mu <- 1 / sqrt(dr[, 1:2] %*% t(cbind(1, x)))
  lambda <- dr[, "lambda"]
  Y <- matrix(dg$y, nrow(mu), n, byrow = TRUE)
  want <- 0.5 * log(lambda / (2 * pi * Y^3)) - lambda * (Y - mu)^2 / (2 * mu^2 * Y)
  expect_equal(unname(rstantools::log_lik(fig)), unname(want), tolerance = 1e-10)
})

test_that("mh_sample() takes a family object under another link", {
  set.seed(4)
  n <- 60
  X <- cbind(1, stats::rnorm(n))
  y <- stats::rbinom(n, 1, stats::pnorm(X %*% c(0.2, 0.9)))
  g <- stats::glm(y ~ X[, 2], family = binomial(link = "probit"))
  fit <- mh_sample(X, y, family = binomial(link = "probit"), n_draws = 500L, chains = 2L)
  expect_equal(unname(colMeans(as.matrix(fit))[1:2]), unname(stats::coef(g)),
               tolerance = 0.2)
  # and the compiled table's name
  fit2 <- mh_sample(X, y, family = "binomial_probit", n_draws = 500L, chains = 2L)
  expect_equal(colMeans(as.matrix(fit2))[1:2], colMeans(as.matrix(fit))[1:2],
               tolerance = 0.2)
})

test_that("the blocked pass gives the same sums on any number of threads, and R's values", {
  set.seed(9)
  n <- 3000
  x <- stats::runif(n)
  X <- cbind(1, x)
  # coefficients inside every link's domain on [0, 1], and a response
  setups <- list(
    binomial_probit = list(b = c(-0.3, 0.8), r = function(mu) stats::rbinom(n, 1, mu)),
    binomial_cloglog = list(b = c(-0.3, 0.8), r = function(mu) stats::rbinom(n, 1, mu)),
    binomial_cauchit = list(b = c(-0.3, 0.8), r = function(mu) stats::rbinom(n, 1, mu)),
    binomial_log = list(b = c(-1.5, 0.8), r = function(mu) stats::rbinom(n, 1, mu)),
    poisson_identity = list(b = c(2, 3), r = function(mu) stats::rpois(n, mu)),
    poisson_sqrt = list(b = c(1, 2), r = function(mu) stats::rpois(n, mu)),
    gaussian_log = list(b = c(0.5, 1), r = function(mu) stats::rnorm(n, mu)),
    gaussian_inverse = list(b = c(0.5, 1), r = function(mu) stats::rnorm(n, mu, 0.1)),
    gamma_inverse = list(b = c(0.5, 1), r = function(mu) stats::rgamma(n, 3, scale = mu / 3)),
    gamma_identity = list(b = c(0.5, 1), r = function(mu) stats::rgamma(n, 3, scale = mu / 3)),
    inverse_gaussian = list(b = c(0.5, 1),
                            r = function(mu) morvane:::r_inverse_gaussian(n, mu, 2)),
    inverse_gaussian_log = list(b = c(0.5, 1),
                                r = function(mu) morvane:::r_inverse_gaussian(n, mu, 2)),
    inverse_gaussian_identity = list(b = c(0.5, 1),
                                     r = function(mu) morvane:::r_inverse_gaussian(n, mu, 2)),
    inverse_gaussian_inverse = list(b = c(0.5, 1),
                                    r = function(mu) morvane:::r_inverse_gaussian(n, mu, 2)),
    nb_identity = list(b = c(2, 3), r = function(mu) stats::rnbinom(n, size = 1, mu = mu)),
    nb_sqrt = list(b = c(1, 2), r = function(mu) stats::rnbinom(n, size = 1, mu = mu)))
  expect_setequal(names(setups), names(linked))
  for (nm in names(setups)) {
    obj <- linked[[nm]]$r_object(1)
    b <- setups[[nm]]$b
    y <- setups[[nm]]$r(obj$linkinv(drop(X %*% b)))
    B <- b + 0.02 * matrix(stats::rnorm(2 * 40), 2)
    lp <- function(threads) {
      morvane:::sampling_log_posterior_batch_cpp(X, matrix(0, 2, 2), B, y, rep(1, n),
                                                 rep(0, n), nm, 1, 1, threads)
    }
    one <- lp(1L)
    expect_identical(lp(4L), one, info = nm)
    ref <- apply(B, 2, function(bk) {
      sum(reference_density(obj$family, y, obj$linkinv(drop(X %*% bk))))
    })
    expect_true(all(is.finite(one)), info = nm)
    expect_equal(one - one[1L], ref - ref[1L], tolerance = 1e-9, info = nm)
  }
})

test_that("the gaussian's intercept prior is centred at mean(y) under the identity link only", {
  d <- data.frame(x = 1:20, y = exp(0.1 * (1:20)) + sin(1:20))
  loc <- function(link) {
    fit <- suppressWarnings(mh_glm(y ~ x, family = gaussian(link = link), data = d,
                                   n_draws = 10L, chains = 1L))
    rstantools::prior_summary(fit)$prior_intercept$location
  }
  expect_equal(loc("identity"), mean(d$y))
  expect_identical(loc("log"), 0)
})

test_that("mh_gam() samples a fit under another link with its smoothing parameters fixed", {
  skip_if_not_installed("mgcv")
  set.seed(1)
  n <- 200
  x <- stats::runif(n)
  d <- data.frame(x = x, y = stats::rbinom(n, 1, stats::pnorm(sin(2 * pi * x))))
  g <- mgcv::gam(y ~ s(x, k = 6), family = binomial(link = "probit"), data = d)
  fit <- mh_gam(g, n_draws = 1000L, chains = 2L)
  expect_equal(unname(colMeans(as.matrix(fit))), unname(stats::coef(g)),
               tolerance = 0.25 * max(sqrt(diag(g$Vp))))
  epred <- rstantools::posterior_epred(fit)
  expect_equal(unname(colMeans(epred)), unname(stats::fitted(g)), tolerance = 0.05)
  expect_error(mh_gam(g, smoothing = "sampled"), "with link probit with smoothing = \"fixed\"",
               fixed = TRUE)
})

test_that("the negative binomial under the identity and sqrt links samples its theta", {
  skip_if_not_installed("MASS")
  set.seed(12)
  n <- 300
  x <- stats::runif(n)
  d <- data.frame(x = x, y = stats::rnbinom(n, size = 3, mu = (1.5 + 2 * x)^2))
  fit <- mh_glm(y ~ x, family = neg_binomial_2_object(), data = d, n_draws = 1000L,
                chains = 2L)
  g <- MASS::glm.nb(y ~ x, data = d, link = "sqrt")
  dr <- as.matrix(fit)
  expect_equal(unname(colMeans(dr)[1:2]), unname(stats::coef(g)), tolerance = 0.1)
  expect_equal(unname(stats::median(dr[, "reciprocal_dispersion"])), g$theta, tolerance = 0.3)
  # a fixed theta by a MASS family object
  expect_identical(morvane:::glm_family(MASS::negative.binomial(2, link = "identity"))$family,
                   "nb_identity")
  expect_error(morvane:::glm_family(neg_binomial_2_object("inverse")),
               "needs the log, identity or sqrt link, not inverse")
})

test_that("mh_sample() samples the inverse gaussian's lambda and says what its scale is", {
  set.seed(5)
  n <- 150
  X <- cbind(1, stats::runif(n))
  y <- morvane:::r_inverse_gaussian(n, exp(drop(X %*% c(0.3, 0.5))), 6)
  fit <- mh_sample(X, y, family = inverse.gaussian(link = "log"), n_draws = 1000L,
                   chains = 2L)
  dr <- as.matrix(fit)
  expect_identical(colnames(dr)[3], "lambda")
  # lambda's posterior given the coefficients near their mode: shape n / 2 + 1
  # under the flat prior, rate sum((y - mu)^2 / (mu^2 y)) / 2
  mu <- exp(drop(X %*% colMeans(dr)[1:2]))
  rate <- sum((y - mu)^2 / (mu^2 * y)) / 2
  expect_equal(mean(dr[, "lambda"]), (n / 2 + 1) / rate, tolerance = 0.05)
  expect_output(print(fit), "1/lambda (posterior mean)", fixed = TRUE)
})
