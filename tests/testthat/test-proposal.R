# The proposal that the samplers find when the caller gives no `mode` or `V`,
# and the dispersed starts of the chains after the first.

# A penalised model of each built-in family with weights, an offset and a
# scale where the family has one, with its log posterior and gradient
# written from R's own densities, so that an optimiser independent of the
# package can find the mode.
prop_model <- function(family, n = 80, seed = 3) {
  set.seed(seed)
  X <- cbind(1, rnorm(n), runif(n, -1, 1))
  offset <- runif(n, -0.3, 0.3)
  eta <- drop(X %*% c(0.4, 0.6, -0.5)) + offset
  weights <- rep(c(1, 2, 0.5, 1.5), length.out = n)
  scale <- 1
  theta <- NULL
  y <- switch(family,
    gaussian = {
      scale <- 0.6
      eta + rnorm(n, 0, sqrt(scale))
    },
    poisson = rpois(n, exp(eta)),
    binomial = rbinom(n, 4, plogis(eta)) / 4,
    gamma = {
      scale <- 0.4
      rgamma(n, shape = 1 / scale, scale = exp(eta) * scale)
    },
    nb = {
      theta <- 2.5
      rnbinom(n, size = theta, mu = exp(eta))
    }
  )
  if (family == "binomial") weights <- rep(4, n)
  S <- diag(c(0, 0.8, 0.3))
  # Weighted log densities up to constants, and their derivatives in eta.
  dens <- switch(family,
    gaussian = function(e) dnorm(y, e, sqrt(scale), log = TRUE),
    poisson = function(e) dpois(y, exp(e), log = TRUE),
    binomial = function(e) y * plogis(e, log.p = TRUE) + (1 - y) * plogis(-e, log.p = TRUE),
    gamma = function(e) dgamma(y, shape = 1 / scale, scale = exp(e) * scale, log = TRUE),
    nb = function(e) dnbinom(y, size = theta, mu = exp(e), log = TRUE)
  )
  deriv <- switch(family,
    gaussian = function(e) (y - e) / scale,
    poisson = function(e) y - exp(e),
    binomial = function(e) y - plogis(e),
    gamma = function(e) (y * exp(-e) - 1) / scale,
    nb = function(e) theta * (y - exp(e)) / (theta + exp(e))
  )
  lp <- function(b) {
    e <- drop(X %*% b) + offset
    sum(weights * dens(e)) - sum(b * (S %*% b)) / (2 * scale)
  }
  grad <- function(b) {
    e <- drop(X %*% b) + offset
    drop(crossprod(X, weights * deriv(e))) - drop(S %*% b) / scale
  }
  list(X = X, y = y, family = family, weights = weights, offset = offset, S = S,
       scale = scale, theta = theta, lp = lp, grad = grad)
}

# The mode and inverse negative Hessian found by BFGS with the analytic
# gradient, polished by Newton steps on optimHess()'s Hessian.
independent_mode <- function(md) {
  fit <- optim(rep(0, ncol(md$X)), function(b) -md$lp(b), function(b) -md$grad(b),
               method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
  b <- fit$par
  for (i in 1:3) {
    H <- optimHess(b, function(b) -md$lp(b), function(b) -md$grad(b))
    b <- b + solve(H, md$grad(b))
  }
  H <- optimHess(b, function(b) -md$lp(b), function(b) -md$grad(b))
  list(mode = b, V = solve((H + t(H)) / 2))
}

test_that("the proposal found for each family is the mode and curvature of its posterior", {
  for (fam in morvane:::family_names) {
    md <- prop_model(fam)
    ref <- independent_mode(md)
    res <- mh_sample(md$X, md$y, fam, S = md$S, weights = md$weights, offset = md$offset,
                     scale = md$scale, theta = md$theta, n_draws = 5, burnin = 0,
                     chains = 1L, df = 10, rw_scale = 0)
    sd <- sqrt(diag(ref$V))
    expect_lt(max(abs(res$proposal$mode - ref$mode) / sd), 1e-5, label = fam)
    expect_equal(unname(res$proposal$V), ref$V, tolerance = 1e-6, label = fam)
    expect_identical(names(res$proposal$mode), colnames(res$draws))
    expect_identical(dimnames(res$proposal$V), list(colnames(res$draws), colnames(res$draws)))

    # The same model through the callback sampler's optim() path, with and
    # without the gradient.
    ll <- function(b) md$lp(b) + sum(b * (md$S %*% b)) / (2 * md$scale)
    gr <- function(b) md$grad(b) + drop(md$S %*% b) / md$scale
    for (g in list(NULL, gr)) {
      cb <- mh_sample_loglik(ll, grad = g, init = c(0, 0, 0), S = md$S, scale = md$scale,
                             n_draws = 5, burnin = 0, chains = 1L, df = 10, rw_scale = 0)
      expect_lt(max(abs(cb$proposal$mode - ref$mode) / sd), 1e-3, label = fam)
      expect_equal(unname(cb$proposal$V), ref$V, tolerance = 1e-3, label = fam)
    }
  }
})

test_that("a given mode or V is kept and the other is found; draws match the routine", {
  md <- prop_model("poisson")
  found <- mh_sample(md$X, md$y, "poisson", S = md$S, weights = md$weights,
                     offset = md$offset, n_draws = 2, burnin = 0,
                     chains = 1L, df = 10, rw_scale = 0)$proposal
  # V from the curvature at a given mode; a given V with the found mode.
  at <- found$mode + c(0.05, -0.02, 0.01)
  V_at <- mh_sample(md$X, md$y, "poisson", mode = at, S = md$S, weights = md$weights,
                    offset = md$offset, n_draws = 2, burnin = 0,
                    chains = 1L, df = 10, rw_scale = 0)$proposal$V
  H <- optimHess(at, function(b) -md$lp(b), function(b) -md$grad(b))
  expect_equal(unname(V_at), unname(solve(H)), tolerance = 1e-6)
  own_V <- diag(3) * 0.01
  kept <- mh_sample(md$X, md$y, "poisson", V = own_V, S = md$S, weights = md$weights,
                    offset = md$offset, n_draws = 2, burnin = 0,
                    chains = 1L, df = 10, rw_scale = 0)$proposal
  expect_identical(unname(kept$V), own_V)
  expect_identical(kept$mode, found$mode)

  # With the proposal found, the draws are the routine's from that proposal.
  set.seed(9)
  res <- mh_sample(md$X, md$y, "poisson", S = md$S, weights = md$weights,
                   offset = md$offset, n_draws = 30, burnin = 5, chains = 1L, df = 10, rw_scale = 0)
  set.seed(9)
  ref <- morvane:::sampling_mh_cpp(md$X, md$S, unname(found$mode), chol(unname(found$V)),
                                   unname(found$mode), md$y, md$weights, md$offset,
                                   "poisson", 1, 1, 30L, 5L, 1L, res$settings$df,
                                   res$settings$rw_scale)
  expect_identical(unname(res$draws), ref$bs)
  expect_identical(res$accept, ref$accept)
})

test_that("a model without a finite mode or an identified curvature is refused", {
  sep <- cbind(1, c(-2, -1, 1, 2))
  ones <- cbind(1, rep(0:1, each = 5), rep(0:1, each = 5))
  cases <- list(
    list(quote(mh_sample(sep, c(0, 0, 1, 1), "binomial", chains = 1L, df = 10, rw_scale = 0)),
         "ran to fitted probabilities of 0 or 1: the log posterior has no finite mode"),
    list(quote(mh_sample(ones, c(1, 2, 0, 1, 3, 0, 0, 4, 1, 0), "poisson",
                         chains = 1L, df = 10, rw_scale = 0)),
         "Hessian of the log posterior at the starting point .* is not negative definite"),
    list(quote(mh_sample(ones[, 1:2], c(1, 2, 0, 1, 3, 0, 0, 0, 0, 0), "poisson",
                         chains = 1L, df = 10, rw_scale = 0)),
         "ran to fitted means of 0: the log posterior has no finite mode"),
    list(quote(mh_sample_loglik(function(b) -b[1]^2, init = c(1, 1),
                                chains = 1L, df = 10, rw_scale = 0)),
         "at the mode found by optim\\(\\) is not negative definite"),
    list(quote(mh_sample_loglik(function(b) -sum(b^2), init = c(1, 1),
                                grad = function(b) 1, chains = 1L, df = 10, rw_scale = 0)),
         "`grad` must return a numeric vector of length 2"),
    list(quote(mh_sample_loglik(function(b) if (b[1] > 0) NA else -sum((b - 3)^2),
                                init = c(0, 0), chains = 1L, df = 10, rw_scale = 0)),
         "search for the posterior mode with optim\\(\\) \\(BFGS\\) failed"),
    list(quote(mh_sample_loglik(function(b) -sum(b^2), init = c(NA, 1),
                                chains = 1L, df = 10, rw_scale = 0)),
         "`init` must not contain missing"),
    list(quote(mh_sample_loglik(function(b) if (b[1] > 0) -Inf else 0, init = c(1, 1),
                                chains = 1L, df = 10, rw_scale = 0)),
         "log posterior is not finite at `init`"),
    list(quote(mh_sample_loglik(function(b) -sum(b^2), chains = 1L, df = 10, rw_scale = 0)),
         "Give `mode` and `V`, or `init`, the coefficients where the search"),
    list(quote(mh_sample_loglik(function(b) -sum(b^2), V = diag(2),
                                chains = 1L, df = 10, rw_scale = 0)),
         "Give `mode` and `V`, or `init`"),
    list(quote(mh_sample_loglik(function(b) -sum(b^2), V = diag(2), init = c(0, 0, 0),
                                chains = 1L, df = 10, rw_scale = 0)),
         "`V` must have 3 rows"),
    list(quote(mh_sample_loglik(function(b) -sum(b^2), init = numeric(0),
                                chains = 1L, df = 10, rw_scale = 0)),
         "`init` must have at least one element")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
})

test_that("later chains start from dispersed draws of the proposal, from the caller's seed", {
  m <- fe_poisson_model()
  p <- length(m$mode)
  set.seed(21)
  res <- mh_sample(m$X, m$y, "poisson", m$mode, m$V, S = m$S, weights = m$weights,
                   offset = m$offset, n_draws = 20, burnin = 0, chains = 3, df = 10, rw_scale = 0)
  after <- fe_rng_state()
  # The starts come from the caller's stream, then the chains' seeds.
  set.seed(21)
  R <- chol(m$V)
  starts <- list(unname(m$mode))
  for (k in 2:3) {
    z <- rnorm(p)
    w <- rchisq(1, res$settings$df)
    starts[[k]] <- unname(m$mode) + 2 * drop(crossprod(R, z)) / sqrt(w / res$settings$df)
  }
  seed <- sample.int(.Machine$integer.max, 1L)
  expect_identical(after, fe_rng_state())
  saved <- .Random.seed
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- .Random.seed
  for (k in 1:3) {
    s <- parallel::nextRNGStream(s)
    assign(".Random.seed", s, envir = globalenv())
    ref <- morvane:::sampling_mh_cpp(unname(m$X), m$S, unname(m$mode), R, starts[[k]],
                                     m$y, m$weights, m$offset, "poisson", 1, 1, 20L, 0L, 1L,
                                     res$settings$df, res$settings$rw_scale)
    expect_identical(unname(as.matrix(res, chains = k)), ref$bs)
  }
  RNGkind("Mersenne-Twister")
  assign(".Random.seed", saved, envir = globalenv())
  # The later starts are well apart from the mode, in the proposal's sds.
  expect_gt(min(abs(starts[[2]] - m$mode) / sqrt(diag(m$V))), 0.1)

  # One chain draws nothing for its start: exactly the routine from the mode.
  set.seed(22)
  one <- mh_sample(m$X, m$y, "poisson", m$mode, m$V, S = m$S, weights = m$weights,
                   offset = m$offset, n_draws = 20, burnin = 0, chains = 1L, df = 10, rw_scale = 0)
  set.seed(22)
  ref <- morvane:::sampling_mh_cpp(unname(m$X), m$S, unname(m$mode), R, unname(m$mode),
                                   m$y, m$weights, m$offset, "poisson", 1, 1, 20L, 0L, 1L,
                                   one$settings$df, one$settings$rw_scale)
  expect_identical(unname(one$draws), ref$bs)
})

test_that("a dispersed start where the log posterior is infinite is pulled back", {
  # A proposal far too wide for the data: at most draws exp(eta) overflows.
  set.seed(4)
  X <- cbind(1, rnorm(30) * 100)
  y <- rpois(30, 2)
  set.seed(5)
  res <- mh_sample(X, y, "poisson", mode = c(log(2), 0), V = diag(c(1, 100)), n_draws = 5,
                   burnin = 0, chains = 4, df = 10, rw_scale = 0)
  expect_true(all(is.finite(res$draws)))
})

test_that("the walk is off by default where the t fits; NULL scales it with the dimension", {
  m <- fe_poisson_model()
  res <- mh_sample(m$X, m$y, "poisson", m$mode, m$V, n_draws = 2, chains = 1L)
  expect_gt(res$tuning$ess, 0.5)
  expect_identical(res$settings$rw_scale, 0)
  expect_true(is.na(res$rw_accept))
  # With df and V given there is no pilot to judge the t by: the walk is off.
  res <- mh_sample(m$X, m$y, "poisson", m$mode, m$V, n_draws = 2, chains = 1L, df = 10)
  expect_null(res$tuning)
  expect_identical(res$settings$rw_scale, 0)
  scaled <- mh_sample(m$X, m$y, "poisson", m$mode, m$V, n_draws = 2, rw_scale = NULL,
                      chains = 1L, df = 10)
  expect_equal(scaled$settings$rw_scale, 2.38^2 / 3)
  expect_equal(morvane:::resolve_rw_scale(NULL, 30), 2.38^2 / 30)
  expect_identical(morvane:::resolve_rw_scale(0.3, 10), 0.3)
  cb <- mh_sample_loglik(function(b) -sum(b^2), mode = m$mode, V = m$V, n_draws = 2,
                         rw_scale = NULL, chains = 1L, df = 10)
  expect_identical(cb$settings$rw_scale, scaled$settings$rw_scale)
})

test_that("the information matrix of a tall X summed in blocks equals the direct one", {
  set.seed(8)
  X <- matrix(rnorm(103 * 4), 103, 4)
  w <- runif(103)
  S <- diag(4)
  direct <- crossprod(X, X * w) + S / 2
  for (block in c(4, 40, 41, 412, 1e6)) {
    expect_equal(morvane:::penalised_information(X, w, S, 2, block = block), direct,
                 tolerance = 1e-13, label = block)
  }
})
