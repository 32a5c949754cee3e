# The mode search on posteriors where scoring with the expected information
# swings about the mode instead of reaching it: a Gamma(log) model pulled far
# from its data by a strong penalty (observed information several times the
# expected one), and trees with a ridge penalty.

test_that("the mode search converges where Fisher scoring swings about the mode", {
  set.seed(3)
  y <- rgamma(200, 2, 2 / 50)
  one <- matrix(1, 200, 1)
  trees_X <- model.matrix(~ log(Girth) + log(Height), trees)
  cases <- list(
    list(X = one, y = y, S = matrix(100), scale = 0.5),
    list(X = one, y = y, S = matrix(300), scale = 0.5),
    list(X = one, y = y, S = matrix(1000), scale = 0.5),
    list(X = trees_X, y = trees$Volume, S = diag(25, 3), scale = 0.0067),
    list(X = trees_X, y = trees$Volume, S = diag(100, 3), scale = 1)
  )
  for (cs in cases) {
    lp <- function(b) {
      eta <- drop(cs$X %*% b)
      sum(-cs$y * exp(-eta) - eta) / cs$scale - sum(b * (cs$S %*% b)) / (2 * cs$scale)
    }
    found <- mh_sample(cs$X, cs$y, Gamma("log"), S = cs$S, scale = cs$scale,
                       n_draws = 1, burnin = 0, chains = 1, df = 10, rw_scale = 0)$proposal
    label <- sprintf("p = %d, S = %g", ncol(cs$X), cs$S[1])
    # At the mode the gradient vanishes: a Newton step from it is below
    # 1e-6 posterior sds.
    eta <- drop(cs$X %*% found$mode)
    g <- drop(crossprod(cs$X, cs$y * exp(-eta) - 1) - cs$S %*% found$mode) / cs$scale
    step <- drop(found$V %*% g) / sqrt(diag(found$V))
    expect_lt(max(abs(step)), 1e-6, label = label)
    if (ncol(cs$X) == 1L) {
      ref <- optimise(lp, c(-10, 10), maximum = TRUE, tol = 1e-10)$maximum
      expect_equal(unname(found$mode), ref, tolerance = 1e-6, label = label)
    }
    H <- optimHess(found$mode, function(b) -lp(b))
    expect_equal(unname(found$V), unname(solve(H)), tolerance = 1e-4, label = label)
  }
})

test_that("a failed search says what went wrong and advises a penalty only without one", {
  sep <- cbind(1, c(-2, -1, 1, 2))
  # Unpenalised: the penalty is suggested.
  expect_error(mh_sample(sep, c(0, 0, 1, 1), "binomial"), "or add a penalty `S`")
  # A penalty on the slope only leaves the intercept of a model whose
  # columns are collinear unidentified: no advice to add what is there.
  col <- cbind(1, 1, c(-1, 1, -1, 1))
  err <- tryCatch(mh_sample(col, c(1, 2, 0, 3), "poisson", S = diag(c(0, 0, 1))),
                  error = conditionMessage)
  expect_match(err, "not negative definite")
  expect_false(grepl("add a penalty", err))
  expect_match(err, "a penalty `S` that reaches every coefficient")
})

test_that("the mode search of a wide model holds O(p^2) doubles, not a state per entry", {
  # The Hessian's exact sums are rounded as they are formed: the search at
  # p = 600 peaks at a few dozen p x p matrices of R's memory (garbage not
  # yet collected included), where one exact-sum state per entry of the
  # upper triangle alone is 35 of them.
  set.seed(1)
  p <- 600
  X <- matrix(rnorm(50 * p), 50)
  y <- rpois(50, 1)
  g0 <- gc(reset = TRUE)
  found <- morvane:::family_mode(X, y, diag(p), rep(1, 50), rep(0, 50), "poisson", 1, NULL)
  g1 <- gc()
  peak_mb <- g1[2, 6] - g0[2, 2]
  expect_lt(peak_mb, 30 * p^2 * 8 / 2^20)
  # The same mode and V as the search over exact-sum states.
  d <- list(X = X, y = y, weights = rep(1, 50), offset = rep(0, 50))
  ops <- morvane:::mode_ops(function(what, beta, kind) {
    list(morvane:::mode_piece(d, what, beta, kind, "poisson", 1, NULL))
  }, p, diag(p), 1)
  expect_identical(morvane:::mode_search(ops, p, diag(p), "poisson"), found)
})
