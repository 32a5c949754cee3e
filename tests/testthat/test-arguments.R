# How the front end reads what users write: R family objects, and the
# arguments of mh_sample_loglik() that belong to the user's function.

m <- fe_poisson_model()

test_that("family objects map to the built-in families and give the same draws", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("mgcv")
  set.seed(2)
  yb <- rbinom(length(m$y), 1, 0.4)
  yg <- rgamma(length(m$y), 2, 1)
  cases <- list(
    list(gaussian(), "gaussian", m$y, NULL),
    list(poisson(), "poisson", m$y, NULL),
    list(poisson(link = "log"), "poisson", m$y, NULL),
    list(binomial(), "binomial", yb, NULL),
    list(Gamma(link = "log"), "gamma", yg, NULL),
    list(MASS::negative.binomial(2.5), "nb", m$y, 2.5),
    list(mgcv::negbin(1.5), "nb", m$y, 1.5)
  )
  for (cs in cases) {
    label <- paste(cs[[1]]$family, cs[[1]]$link)
    set.seed(6)
    obj <- mh_sample(m$X, cs[[3]], cs[[1]], m$mode, m$V, n_draws = 10, burnin = 0,
                     chains = 1L, df = 10, rw_scale = 0)
    set.seed(6)
    str <- mh_sample(m$X, cs[[3]], cs[[2]], m$mode, m$V, theta = cs[[4]], n_draws = 10,
                     burnin = 0, chains = 1L, df = 10, rw_scale = 0)
    expect_identical(obj$settings$family, cs[[2]], label = label)
    expect_identical(obj$settings$theta, cs[[4]], label = label)
    expect_identical(obj$draws, str$draws, label = label)
    expect_identical(family_loglik(m$X, m$mode, cs[[3]], cs[[1]]),
                     family_loglik(m$X, m$mode, cs[[3]], cs[[2]], theta = cs[[4]]),
                     label = label)
  }
  expect_identical(names(morvane:::family_links), morvane:::family_names)
  # A theta that agrees with the family's own is accepted.
  expect_identical(mh_sample(m$X, m$y, MASS::negative.binomial(2), m$mode, m$V, theta = 2,
                             n_draws = 2, chains = 1L, df = 10, rw_scale = 0)$settings$theta, 2)
})

test_that("unsupported families and links are refused with the supported list", {
  skip_if_not_installed("MASS")
  supported <- paste0("`family` must be one of \"gaussian\", \"poisson\", \"binomial\", ",
                      "\"gamma\", \"nb\" or one of the family objects gaussian\\(\\), ",
                      "poisson\\(\\), binomial\\(\\), Gamma\\(link = \"log\"\\) and ",
                      "MASS::negative.binomial\\(theta\\)")
  refused <- list(
    list(quasipoisson(), "got family quasipoisson with link log"),
    list(quasibinomial(link = "probit"), "got family quasibinomial with link probit"),
    list(quasi(link = "log"), "got family quasi with link log")
  )
  for (cs in refused) {
    expect_error(mh_sample(m$X, m$y, cs[[1]], m$mode, m$V,
                           chains = 1L, df = 10, rw_scale = 0), supported,
                 label = cs[[1]]$family)
    expect_error(mh_sample(m$X, m$y, cs[[1]], m$mode, m$V,
                           chains = 1L, df = 10, rw_scale = 0), cs[[2]], label = cs[[1]]$family)
  }
  expect_error(family_loglik(m$X, m$mode, m$y, quasipoisson()), supported)
  expect_error(mh_sample(m$X, m$y, MASS::negative.binomial(2), m$mode, m$V, theta = 3,
                         chains = 1L, df = 10, rw_scale = 0),
               "`theta` \\(3\\) differs from the size of the negative binomial `family` \\(2\\)")
})

test_that("arguments meant for loglik are no longer captured by the sampler", {
  seen <- new.env()
  ll <- function(b, n, d) {
    seen$n <- n
    seen$d <- d
    -sum((b - m$mode)^2)
  }
  # `n` once matched n_draws partially, and `d` df.
  res <- mh_sample_loglik(ll, n = 20, d = 4, mode = m$mode, V = m$V, n_draws = 3,
                          burnin = 0, chains = 1L, df = 10, rw_scale = 0)
  expect_identical(c(seen$n, seen$d), c(20, 4))
  expect_identical(res$settings$n_draws, 3L)
  expect_identical(res$settings$df, mh_sample_loglik(function(b) 0, mode = m$mode, V = m$V,
                                                     n_draws = 1,
                                                     chains = 1L, df = 10, rw_scale = 0)$settings$df)
  # Unnamed values go to loglik by position.
  ll_xy <- function(b, X, y) sum(y * drop(X %*% b) - exp(drop(X %*% b)))
  set.seed(1)
  pos <- mh_sample_loglik(ll_xy, m$X, m$y, mode = m$mode, V = m$V, n_draws = 5,
                          chains = 1L, df = 10, rw_scale = 0)
  set.seed(1)
  named <- mh_sample_loglik(ll_xy, X = m$X, y = m$y, mode = m$mode, V = m$V, n_draws = 5,
                            chains = 1L, df = 10, rw_scale = 0)
  expect_identical(pos$draws, named$draws)
})

test_that("a sampler argument that is also an argument of loglik is refused or warned", {
  no_default <- function(b, scale) -sum(b^2) / scale
  expect_error(mh_sample_loglik(no_default, scale = 3, mode = m$mode, V = m$V,
                                chains = 1L, df = 10, rw_scale = 0),
               paste0("`scale` is an argument of mh_sample_loglik\\(\\), so `scale = ` is ",
                      "not passed to `loglik`, which needs its own `scale`; pass it in a ",
                      "closure"))
  with_default <- function(b, scale = 1) -sum(b^2) / scale
  expect_warning(res <- mh_sample_loglik(with_default, scale = 3, mode = m$mode, V = m$V,
                                         n_draws = 2, chains = 1L, df = 10, rw_scale = 0),
                 "which uses its default `scale`; to give `loglik` another value, pass it")
  expect_identical(res$settings$scale, 3)
  # `df = 4` meant for a t log-likelihood once became the proposal's df.
  t_ll <- function(b, df) sum(dt(m$y - b[1], df, log = TRUE))
  expect_error(mh_sample_loglik(t_ll, df = 4, mode = m$mode, V = m$V, chains = 1L, rw_scale = 0),
               "`df` is an argument of mh_sample_loglik\\(\\), so `df = ` is not passed")
  g <- function(b, thin) -2 * b
  expect_error(mh_sample_loglik(function(b) -sum(b^2), grad = g, thin = 2, init = m$mode,
                                chains = 1L, df = 10, rw_scale = 0),
               "so `thin = ` is not passed to `grad`")
  # The closure the message suggests works.
  expect_silent(mh_sample_loglik(function(beta) no_default(beta, scale = 3), mode = m$mode,
                                 V = m$V, n_draws = 2, chains = 1L, df = 10, rw_scale = 0))
})

test_that("an error or warning in loglik shows the caller's call", {
  boom <- function(b, X, k) {
    if (b[1] > m$mode[1]) stop("too far") else -sum((b - m$mode)^2)
  }
  X <- m$X
  call_of <- function(expr) {
    cnd <- tryCatch(expr, error = function(e) e, warning = function(w) w)
    deparse(conditionCall(cnd))
  }
  expect_identical(call_of(mh_sample_loglik(boom, X = X, k = 3, mode = m$mode, V = m$V,
                                            start = m$mode + 1,
                                            chains = 1L, df = 10, rw_scale = 0)),
                   "boom(beta, X = X, k = 3)")
  expect_identical(call_of(mh_sample_loglik(boom, X, 3, mode = m$mode, V = m$V,
                                            start = m$mode + 1,
                                            chains = 1L, df = 10, rw_scale = 0)),
                   "boom(beta, X, 3)")
  # A value written as an expression is referred to by position.
  expect_identical(call_of(mh_sample_loglik(boom, X = m$X[, 1:3], k = 3, mode = m$mode,
                                            V = m$V, start = m$mode + 1,
                                            chains = 1L, df = 10, rw_scale = 0)),
                   "boom(beta, X = dots[[1L]], k = 3)")
  hmm <- function(b) {
    warning("careful")
    -sum(b^2)
  }
  expect_identical(call_of(mh_sample_loglik(hmm, mode = m$mode, V = m$V, n_draws = 2,
                                            chains = 1L, df = 10, rw_scale = 0)),
                   "hmm(beta)")
})
