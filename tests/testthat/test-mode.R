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
  # upper triangle alone is 35 of them. The peak is measured in a new
  # process: after the larger runs of other tests the collector waits
  # longer, and the garbage it leaves would count here.
  res <- run_child(c(
    "set.seed(1); p <- 600",
    "X <- matrix(rnorm(50 * p), 50); y <- rpois(50, 1)",
    "g0 <- gc(reset = TRUE)",
    "found <- morvane:::family_mode(X, y, diag(p), rep(1, 50), rep(0, 50), 'poisson', 1, NULL)",
    "g1 <- gc()",
    "cat('peak', g1[2, 6] - g0[2, 2], '\\n')"
  ), timeout = 300)
  expect_identical(res$status, 0L)
  peak_mb <- as.numeric(sub("^peak ", "", grep("^peak ", res$output, value = TRUE)))
  expect_length(peak_mb, 1L)
  p <- 600
  expect_lt(peak_mb, 30 * p^2 * 8 / 2^20)
  # The same mode and V as the search over exact-sum states.
  set.seed(1)
  X <- matrix(rnorm(50 * p), 50)
  y <- rpois(50, 1)
  found <- morvane:::family_mode(X, y, diag(p), rep(1, 50), rep(0, 50), "poisson", 1, NULL)
  d <- list(X = X, y = y, weights = rep(1, 50), offset = rep(0, 50))
  ops <- morvane:::mode_ops(function(what, beta, kind) {
    list(morvane:::mode_piece(d, what, beta, kind, "poisson", 1, NULL))
  }, p, diag(p), 1)
  expect_identical(morvane:::mode_search(ops, p, diag(p), "poisson"), found)
})

test_that("a wide negative Hessian's structured factor solves and inverts it as the dense one does", {
  set.seed(4)
  p <- 600
  w <- runif(p, 0.5, 2)
  # A factor's information (the intercept against each level) plus the
  # centred intercept's prior, c a a' with a = (1, the column means).
  arrow <- diag(c(sum(w), w[-1] + 1))
  arrow[1, -1] <- arrow[-1, 1] <- w[-1]
  low <- list(c = 0.4, a = c(1, rep(2 / p, p - 1)))
  centred <- arrow + low$c * tcrossprod(low$a)
  A <- cbind(1, model.matrix(~ 0 + factor(rep(1:300, 4)) + factor(rep(1:300, each = 4))))
  crossed <- crossprod(A * runif(1200, 0.5, 2), A) + diag(p) + low$c * tcrossprod(low$a)
  crossed <- (crossed + t(crossed)) / 2
  # Fewer rows than columns under a diagonal penalty.
  X <- matrix(rnorm(30 * p), 30)
  base <- diag(runif(p, 1, 3))
  short <- crossprod(X) + base
  cases <- list(
    list(H = centred, low = low, base = NULL, inverse = TRUE, name = "sparse plus rank one"),
    list(H = arrow, low = NULL, base = NULL, inverse = TRUE, name = "sparse"),
    list(H = short, low = NULL, base = morvane:::sparse_upper(base), inverse = FALSE,
         name = "sparse penalty plus low rank"),
    # Two factors crossed: no diagonal block, CHOLMOD's factor.
    list(H = crossed, low = low, base = NULL, inverse = TRUE, name = "two factors"),
    list(H = short, low = NULL, base = NULL, inverse = TRUE, name = "dense"))
  b <- rnorm(p)
  for (cs in cases) {
    f <- morvane:::newton_factor(cs$H, cs$low, cs$base)
    expect_false(is.null(f), label = cs$name)
    x <- f$solve(b)
    expect_lt(max(abs(cs$H %*% x - b)) / max(abs(b)), 1e-10)
    if (cs$inverse) {
      V <- f$inverse()
      expect_true(isSymmetric(V), label = cs$name)
      expect_lt(max(abs(V %*% cs$H - diag(p))), 1e-10)
    } else {
      # An approximate factor gives steps only; the covariance takes the dense one.
      expect_null(f$inverse(), label = cs$name)
    }
  }
  # Not positive definite: no factor, as chol() finds none.
  bad <- arrow
  bad[5, 5] <- -1
  expect_null(morvane:::newton_factor(bad))
  expect_null(morvane:::newton_factor(bad + low$c * tcrossprod(low$a), low))
  expect_null(morvane:::newton_factor(crossprod(X) - base, base = morvane:::sparse_upper(base)))
  expect_null(morvane:::newton_factor(crossed - 3 * diag(p), low))
})

test_that("a factor of hundreds of levels under the centred intercept's prior gets its mode and V", {
  set.seed(6)
  L <- 600
  g <- factor(rep(seq_len(L), each = 2))
  cases <- list(
    list(family = "poisson", y = rpois(2 * L, exp(rnorm(L, 0, 0.5)[g] + 0.5))),
    list(family = "gaussian", y = rnorm(2 * L) + as.integer(g) %% 3))
  # The model the search saw, taken where the covariance is formed.
  seen <- new.env()
  suppressMessages(trace("glm_covariance", where = asNamespace("morvane"), print = FALSE,
                         tracer = bquote(assign("gm", gm, envir = .(seen)))))
  on.exit(suppressMessages(untrace("glm_covariance", where = asNamespace("morvane"))))
  for (cs in cases) {
    y <- cs$y
    fit <- suppressWarnings(mh_glm(y ~ g, family = cs$family, n_draws = 5, burnin = 0,
                                   chains = 1, df = 10))
    gm <- seen$gm
    expect_true(NROW(gm$precision) == L && any(gm$precision[1, -1] != 0), label = cs$family)
    d <- morvane:::glm_derivatives(gm, unname(fit$proposal$mode))
    V <- solve(-d$hessian)
    # At the mode a Newton step is below 1e-8 posterior sds, and V is the
    # inverse of the negative Hessian there.
    expect_lt(max(abs(V %*% d$gradient) / sqrt(diag(V))), 1e-8, label = cs$family)
    expect_lt(max(abs(unname(fit$proposal$V) - V)) / max(abs(V)), 1e-9, label = cs$family)
  }
})
