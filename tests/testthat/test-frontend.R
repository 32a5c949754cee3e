m <- fe_poisson_model()

test_that("mh_sample gives exactly the compiled routine's draws for the same seed", {
  # nb with a scale, weights, offset, penalty, burn-in, thinning and the
  # random walk, so that every argument reaches the routine in its place.
  y <- rnbinom(length(m$y), mu = exp(drop(m$X %*% m$mode) + m$offset), size = 3)
  set.seed(42)
  res <- mh_sample(m$X, y, "nb", m$mode, m$V, S = m$S, weights = m$weights,
                   offset = m$offset, scale = 1.3, theta = 3, start = m$mode + 0.05,
                   n_draws = 50, burnin = 7, thin = 2, df = 6, rw_scale = 0.4, chains = 1L)
  after <- fe_rng_state()
  set.seed(42)
  ref <- morvane:::sampling_mh_cpp(unname(m$X), m$S, unname(m$mode), chol(m$V),
                                   unname(m$mode) + 0.05, y, m$weights, m$offset, "nb",
                                   1.3, 3, 50L, 7L, 2L, 6, 0.4)
  expect_identical(unname(res$draws), ref$bs)
  expect_identical(colnames(res$draws), colnames(m$X))
  expect_identical(res$accept, ref$accept)
  expect_identical(res$rw_accept, ref$rw.accept)
  expect_identical(after, fe_rng_state())
  expect_identical(res$chain, rep(1L, 50))
  expect_identical(res$settings[c("family", "scale", "theta", "n_draws", "burnin", "thin",
                                  "df", "rw_scale", "chains")],
                   list(family = "nb", scale = 1.3, theta = 3, n_draws = 50L, burnin = 7L,
                        thin = 2L, df = 6, rw_scale = 0.4, chains = 1L))
})

test_that("mh_sample_loglik gives exactly the compiled routine's draws and passes `...`", {
  ll <- function(b, X, y, w) {
    eta <- drop(X %*% b)
    sum(w * (y * eta - exp(eta)))
  }
  set.seed(7)
  res <- mh_sample_loglik(ll, mode = m$mode, V = m$V, S = m$S, scale = 2, n_draws = 40,
                          burnin = 5, thin = 3, df = 4, rw_scale = 0, X = m$X, y = m$y,
                          w = m$weights, chains = 1L)
  set.seed(7)
  ref <- morvane:::sampling_mh_family_cpp(m$S, unname(m$mode), chol(m$V), unname(m$mode), 2,
                                          40L, 5L, 3L, 4, 0,
                                          function(b) ll(b, m$X, m$y, m$weights))
  expect_identical(unname(res$draws), ref$bs)
  expect_identical(colnames(res$draws), names(m$mode))
  expect_identical(res$accept, ref$accept)
  expect_true(is.na(res$rw_accept))
  expect_null(res$settings$family)
})

test_that("coefficient names come from X, then mode, then V, else beta1..p", {
  X <- unname(m$X)
  named_mode <- stats::setNames(m$mode, c("a", "b", "c"))
  expect_identical(colnames(mh_sample(X, m$y, "poisson", named_mode, m$V,
                                      n_draws = 2,
                                      chains = 1L, df = 10, rw_scale = 0)$draws), c("a", "b", "c"))
  expect_identical(colnames(mh_sample(X, m$y, "poisson", unname(m$mode), m$V,
                                      n_draws = 2,
                                      chains = 1L, df = 10, rw_scale = 0)$draws), c("beta1", "beta2", "beta3"))
  V <- m$V
  dimnames(V) <- list(c("u", "v", "w"), c("u", "v", "w"))
  ll <- function(b) -sum(b^2)
  expect_identical(colnames(mh_sample_loglik(ll, mode = unname(m$mode), V = V,
                                             n_draws = 2,
                                             chains = 1L, df = 10, rw_scale = 0)$draws), c("u", "v", "w"))
})

test_that("family_loglik matches the routine and differences of R's densities", {
  set.seed(3)
  n <- 25
  X <- cbind(1, rnorm(n))
  b1 <- c(0.2, 0.4)
  b2 <- c(-0.1, 0.7)
  w <- runif(n, 0.5, 2)
  off <- runif(n, -0.2, 0.2)
  mu <- function(b, inv = exp) inv(drop(X %*% b) + off)
  cases <- list(
    gaussian = list(y = rnorm(n), scale = 0.7, theta = NULL,
                    d = function(b) dnorm(y, drop(X %*% b) + off, sqrt(0.7), log = TRUE)),
    poisson = list(y = rpois(n, 2), scale = 1, theta = NULL,
                   d = function(b) dpois(y, mu(b), log = TRUE)),
    binomial = list(y = rbinom(n, 1, 0.4), scale = 1, theta = NULL,
                    d = function(b) dbinom(y, 1, mu(b, plogis), log = TRUE)),
    gamma = list(y = rgamma(n, 2, 1), scale = 0.5, theta = NULL,
                 d = function(b) dgamma(y, shape = 2, scale = mu(b) * 0.5, log = TRUE)),
    nb = list(y = rnbinom(n, size = 2.5, mu = 2), scale = 1, theta = 2.5,
              d = function(b) dnbinom(y, size = 2.5, mu = mu(b), log = TRUE))
  )
  for (fam in names(cases)) {
    cs <- cases[[fam]]
    y <- cs$y
    environment(cs$d) <- environment()
    l1 <- family_loglik(X, b1, y, fam, w, off, cs$scale, cs$theta)
    l2 <- family_loglik(X, b2, y, fam, w, off, cs$scale, cs$theta, gradient = FALSE)
    expect_equal(l1$value - l2$value, sum(w * (cs$d(b1) - cs$d(b2))), tolerance = 1e-10,
                 label = fam)
    expect_null(l2$gradient)
    expect_identical(l1, morvane:::sampling_likelihood_cpp(X, b1, y, w, off, fam, cs$scale,
                                                           if (is.null(cs$theta)) 1 else cs$theta,
                                                           TRUE))
  }
  named <- family_loglik(cbind(a = 1, b = X[, 2]), b1, cases$poisson$y, "poisson")
  expect_named(named$gradient, c("a", "b"))
})

test_that("family_loglik() refuses the responses mh_sample() refuses, with its messages", {
  set.seed(4)
  X <- cbind(1, rnorm(6))
  cases <- list(
    list("poisson", c(0, 1, -1, 2, 0, 1), NULL),
    list("poisson", c(0, 1, 2.5, 2, 0, 1), NULL),
    list("nb", c(0, 1, 2, -3, 0, 1), 2),
    list("binomial", c(0, 1, 2, 0, 1, 0), NULL),
    list("binomial", c(0, 1, -1, 0, 1, 0), NULL),
    list("gamma", -rgamma(6, 2), NULL),
    list("gamma", c(1, 2, 0, 1, 1, 1), NULL),
    list("poisson", factor(c(0, 1, 1, 2, 0, 1)), NULL)
  )
  for (cs in cases) {
    sampled <- tryCatch(mh_sample(X, cs[[2]], cs[[1]], theta = cs[[3]], n_draws = 2),
                        error = conditionMessage)
    expect_type(sampled, "character")
    expect_error(family_loglik(X, c(0, 0), cs[[2]], cs[[1]], theta = cs[[3]]), sampled,
                 fixed = TRUE, label = paste(cs[[1]], format(cs[[2]][3])))
  }
})

test_that("family_loglik() is the sampler's value at huge predictors, and no NaN gradient", {
  # Rows of both signs in the second column: X' s adds infinite scores of
  # both signs where a term is -Inf.
  X <- cbind(1, c(1, -1, 0))
  ys <- list(gaussian = c(1, 2, 0), poisson = c(1, 2, 0), binomial = c(1, 0, 0.5),
             gamma = c(1, 2, 0.5), nb = c(1, 2, 0))
  for (family in names(ys)) {
    theta <- if (family == "nb") 2
    for (e in c(-1e5, -746, -710, -709.79, 0, 709, 709.79, 710, 750, 1e5)) {
      label <- paste(family, e)
      ll <- family_loglik(X, c(e, 0), ys[[family]], family, theta = theta)
      sampler <- morvane:::sampling_log_posterior_batch_cpp(
        X, matrix(0, 2, 2), matrix(c(e, 0)), ys[[family]], rep(1, 3), rep(0, 3), family, 1,
        if (is.null(theta)) 1 else theta, 1L)
      # The blocked pass's vector exp and softplus may differ in the last bit.
      expect_equal(ll$value, sampler, tolerance = 1e-14, label = label)
      expect_identical(ll$value == -Inf, sampler == -Inf, label = label)
      expect_false(any(is.nan(ll$gradient)), label = label)
      if (ll$value == -Inf) {
        expect_identical(ll$gradient, rep(NA_real_, 2), label = label)
      } else {
        expect_true(all(is.finite(ll$gradient)), label = label)
      }
    }
  }
  # -Inf where the sampler's term overflows: the poisson mean beyond the
  # doubles, and the gamma's y exp(-eta).
  expect_identical(family_loglik(X, c(710, 0), ys$poisson, "poisson")$value, -Inf)
  expect_identical(family_loglik(X, c(-710, 0), ys$gamma, "gamma")$value, -Inf)
})

test_that("bad arguments are refused in R with a message naming the argument", {
  X <- m$X
  y <- m$y
  ll <- function(b) -sum(b^2)
  bad <- list(
    list(quote(mh_sample(data.frame(X, g = "a"), y, "poisson", m$mode, m$V,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`X` is a data frame with columns that are not numeric \\(`g`\\)"),
    list(quote(mh_sample(X[, 0], y, "poisson", m$mode, m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`X` must have at least one row and one column"),
    list(quote(mh_sample(replace(X, 1, NA), y, "poisson", m$mode, m$V,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`X` must not contain missing"),
    list(quote(mh_sample(X, y[-1], "poisson", m$mode, m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`y` must have length 60 \\(the number of rows of `X`\\), not 59"),
    list(quote(mh_sample(X, y, "Poisson", m$mode, m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`family` must be one of \"gaussian\", .*; got \"Poisson\""),
    list(quote(mh_sample(X, y, c("poisson", "nb"), m$mode, m$V,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`family` must be one of .*; got a character vector of length 2"),
    list(quote(mh_sample(X, -y, "poisson", m$mode, m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`y` must hold counts \\(whole numbers, not negative\\) for family \"poisson\""),
    list(quote(mh_sample(X, y, "binomial", m$mode, m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`y` must hold proportions in \\[0, 1\\]"),
    list(quote(mh_sample(X, y, "gamma", m$mode, m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`y` must hold positive values for family \"gamma\""),
    list(quote(mh_sample(X, y, "poisson", m$mode[-1], m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`mode` must have length 3 \\(the number of columns of `X`\\), not 2"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V[-1, ], chains = 1L, df = 10, rw_scale = 0)),
         "`V` must have 3 rows"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V + upper.tri(m$V),
                         chains = 1L, df = 10, rw_scale = 0)),
         "`V` must be a symmetric matrix"),
    list(quote(mh_sample(X, y, "poisson", m$mode, diag(c(1, -1, 1)),
                         chains = 1L, df = 10, rw_scale = 0)),
         "`V` is not positive definite"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, S = diag(2),
                         chains = 1L, df = 10, rw_scale = 0)),
         "`S` must have 3 rows"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, weights = -m$weights,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`weights` must not be negative"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, offset = "0",
                         chains = 1L, df = 10, rw_scale = 0)),
         "`offset` must be a numeric vector, not a character vector of length 1"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, scale = 0,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`scale` must be a single positive finite number, not 0"),
    list(quote(mh_sample(X, y, "nb", m$mode, m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`theta` \\(the negative binomial size\\) is required"),
    list(quote(mh_sample(X, y, "nb", m$mode, m$V, theta = -1, chains = 1L, df = 10, rw_scale = 0)),
         "`theta` must be a single positive finite number"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, start = 1:2,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`start` must have length 3"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, start = rbind(m$mode, m$mode),
                         chains = 3, df = 10, rw_scale = 0)),
         "`start` must have 3 rows \\(one row per chain\\)"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, start = c(800, 0, 0),
                         chains = 1L, df = 10, rw_scale = 0)),
         "log posterior is not finite at `start`"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, n_draws = 0,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`n_draws` must be a single whole number of at least 1, not 0"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, burnin = -1,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`burnin` must be a single whole number of at least 0"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, thin = 1.5,
                         chains = 1L, df = 10, rw_scale = 0)),
         "`thin` must be a single whole number of at least 1, not 1.5"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, df = Inf, chains = 1L, rw_scale = 0)),
         "`df` must be a single positive finite number, not Inf"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, rw_scale = NA, chains = 1L, df = 10)),
         "`rw_scale` must be a single finite number of at least 0 \\(0 switches"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, chains = 0, df = 10, rw_scale = 0)),
         "`chains` must be a single whole number of at least 1"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, cores = "2",
                         chains = 1L, df = 10, rw_scale = 0)),
         "`cores` must be a single whole number of at least 1"),
    list(quote(mh_sample(X, y, "poisson", m$mode, m$V, cl = 2, chains = 1L, df = 10, rw_scale = 0)),
         "`cl` must be a cluster made by parallel::makeCluster\\(\\), or NULL"),
    list(quote(mh_sample_loglik("ll", mode = m$mode, V = m$V, chains = 1L, df = 10, rw_scale = 0)),
         "`loglik` must be a function"),
    list(quote(mh_sample_loglik(ll, mode = numeric(0), V = m$V,
                                chains = 1L, df = 10, rw_scale = 0)),
         "`mode` must have at least one element"),
    list(quote(mh_sample_loglik(function(b) b, mode = m$mode, V = m$V,
                                chains = 1L, df = 10, rw_scale = 0)),
         "`loglik` must return a single number; at `start` it returned a double vector of length 3"),
    list(quote(mh_sample_loglik(function(b) NA_real_, mode = m$mode, V = m$V,
                                chains = 1L, df = 10, rw_scale = 0)),
         "`loglik` is not finite at `start`"),
    list(quote(mh_sample_loglik(ll, mode = m$mode, V = m$V, scale = -1,
                                chains = 1L, df = 10, rw_scale = 0)),
         "`scale` must be a single positive finite number"),
    list(quote(family_loglik(X, 1:2, y, "poisson")),
         "`beta` must have length 3"),
    list(quote(family_loglik(X, m$mode, y, "poisson", gradient = NA)),
         "`gradient` must be TRUE or FALSE"),
    list(quote(summary(mh_sample(X, y, "poisson", m$mode, m$V, n_draws = 2,
                                 chains = 1L, df = 10, rw_scale = 0), probs = 2)),
         "`probs` must be a numeric vector of probabilities"),
    list(quote(as.matrix(mh_sample(X, y, "poisson", m$mode, m$V, n_draws = 2,
                                   chains = 1L, df = 10, rw_scale = 0), chains = 2)),
         "`chains` must hold chain numbers between 1 and 1")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
})

test_that("the result's methods give the draws, summaries and coda objects", {
  set.seed(5)
  res <- mh_sample(m$X, m$y, "poisson", m$mode, m$V, S = m$S, weights = m$weights,
                   offset = m$offset, n_draws = 300, burnin = 50, thin = 2,
                   chains = 1L, df = 10, rw_scale = 0)
  expect_identical(as.matrix(res), res$draws)
  s <- summary(res, probs = c(0.1, 0.9))
  expect_identical(colnames(s$table), c("mean", "sd", "10%", "90%", "mcse_mean", "rhat",
                                         "ess_bulk", "ess_tail"))
  expect_equal(s$table[, "mean"], colMeans(res$draws))
  expect_equal(s$table[, "90%"], apply(res$draws, 2, quantile, 0.9, names = FALSE))
  out <- capture.output(print(res))
  expect_match(out, "1 chain of 300 draws \\(burn-in 50, thin 2\\)", all = FALSE)
  expect_match(out, paste("Acceptance, t proposal:", format(round(res$accept, 3))),
               all = FALSE, fixed = TRUE)
  expect_match(capture.output(print(s)), "x1", all = FALSE)
  skip_if_not_installed("coda")
  mc <- coda::as.mcmc(res)
  expect_s3_class(mc, "mcmc")
  expect_identical(coda::mcpar(mc), c(51, 649, 2))
})

test_that("the one-pass finiteness check refuses every non-finite entry and nothing else", {
  X <- m$X
  msg <- function(name) paste0("^`", name, "` must not contain missing, NaN or infinite values\\.$")
  call_with <- function(X = m$X, y = m$y, offset = NULL) {
    mh_sample(X, y, "poisson", mode = m$mode, V = m$V, offset = offset, n_draws = 2, burnin = 0,
              chains = 1L, df = 10, rw_scale = 0)
  }
  # An infinity of each sign makes the sum NaN, the others keep it non-finite.
  entries <- list(NA_real_, NaN, Inf, -Inf, c(Inf, -Inf))
  for (e in entries) {
    idx <- seq_along(e) + 5L
    expect_error(call_with(X = replace(X, idx, e)), msg("X"), label = format(e))
    expect_error(call_with(offset = replace(rep(0, nrow(X)), idx, e)), msg("offset"),
                 label = format(e))
  }
  Xi <- X
  storage.mode(Xi) <- "integer"
  expect_error(call_with(X = replace(Xi, 3, NA)), msg("X"))
  # Finite entries whose sum overflows a double are accepted.
  expect_true(morvane:::all_finite(c(1.7e308, 1.7e308, -1)))
  expect_false(morvane:::all_finite(c(1.7e308, 1.7e308, NaN)))
  # An integer matrix is converted, a double one passed on as it is.
  expect_identical(storage.mode(morvane:::check_num_matrix(Xi, "X")), "double")
  expect_identical(morvane:::check_num_matrix(X, "X"), X)
})
