# Long runs against a posterior known in closed form. For the gaussian family
# with a known scale the posterior is exactly normal, with precision
# (X'WX + S) / scale and mean solving (X'WX + S) b = X'W (y - offset).
# Monte Carlo error is estimated by batch means, which accounts for the
# chain's autocorrelation.

gaussian_posterior_fixture <- function(seed = 31, n = 40) {
  set.seed(seed)
  X <- cbind(1, rnorm(n), runif(n, -1, 1))
  weights <- sample(c(0.5, 1, 3), n, replace = TRUE)
  offset <- rnorm(n, sd = 0.3)
  scale <- 1.7
  y <- drop(X %*% c(1, -0.5, 2)) + offset + rnorm(n, sd = sqrt(scale / weights))
  S <- matrix(c(0, 0, 0, 0, 4, 1, 0, 1, 6), 3, 3)
  A <- crossprod(X * sqrt(weights)) + S
  mean <- drop(solve(A, crossprod(X, weights * (y - offset))))
  list(X = X, S = S, y = y, weights = weights, offset = offset, scale = scale,
       mean = mean, cov = scale * solve(A))
}

# Estimates and Monte Carlo standard errors from 50 batch means of each column.
batch_estimates <- function(values, n_batches = 50) {
  batch <- rep(seq_len(n_batches), each = nrow(values) / n_batches)
  means <- rowsum(values, batch) / (nrow(values) / n_batches)
  list(estimate = colMeans(values), mcse = apply(means, 2, sd) / sqrt(n_batches))
}

test_that("long runs reproduce the exact gaussian posterior's mean and covariance", {
  post <- gaussian_posterior_fixture()
  sd <- sqrt(diag(post$cov))
  pairs <- which(upper.tri(post$cov, diag = TRUE), arr.ind = TRUE)
  # A centred proposal, and one whose centre is off by half a posterior sd in
  # each coordinate: the second is only right if the proposal density enters
  # the acceptance ratio correctly.
  settings <- list(
    centred = list(mode = post$mean, rw_scale = 0),
    shifted = list(mode = post$mean + 0.5 * sd, rw_scale = 0),
    "shifted, walk on" = list(mode = post$mean - 0.5 * sd, rw_scale = 0.3),
    # Centred four sds away, the t proposal is rarely taken and the walk
    # does most of the work.
    "far, walk on" = list(mode = post$mean + 4 * sd, rw_scale = 1)
  )
  for (name in names(settings)) {
    setting <- settings[[name]]
    set.seed(101)
    res <- builtin_routine(c(list(X = post$X, S = post$S, beta_mode = setting$mode,
                                  R = chol(1.4 * post$cov), beta_start = post$mean, y = post$y,
                                  weights = post$weights, offset = post$offset,
                                  family = "gaussian", scale = post$scale, theta = 1),
                             chain_controls(20000L, 100L, 1L, 6, setting$rw_scale)))
    if (setting$rw_scale > 0) expect_gt(res$rw.accept, 0.3, label = name)

    centred <- sweep(res$bs, 2, post$mean)
    means <- batch_estimates(res$bs)
    expect_true(all(means$mcse < 0.05 * sd), label = paste(name, "mean error is small"))
    expect_true(all(abs(means$estimate - post$mean) < 4 * means$mcse),
                label = paste(name, "posterior mean"))

    products <- centred[, pairs[, 1]] * centred[, pairs[, 2]]
    moments <- batch_estimates(products)
    expected <- post$cov[pairs]
    expect_true(all(moments$mcse < 0.1 * sd[pairs[, 1]] * sd[pairs[, 2]]),
                label = paste(name, "covariance error is small"))
    expect_true(all(abs(moments$estimate - expected) < 4 * moments$mcse),
                label = paste(name, "posterior covariance"))
  }
})
