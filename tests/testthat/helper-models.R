# The model fixtures of the tests, in one place: small seeded data sets and
# models that the test files share.
#   fe_poisson_model()     a penalised poisson regression with weights and an
#                          offset, and its posterior mode and curvature found
#                          in plain R (the front ends, the run, the methods);
#   eco_family_data()      one small data set with a response of every
#                          family (the methods, the glm contract);
#   likelihood_fixture()   a few rows of one family with awkward weights
#                          (the likelihood against its formulas);
#   sampler_fixture()      a few rows of one family with a t proposal near
#                          the mode (the compiled samplers);
#   gam_data()             a data frame with a response of every family
#                          for mgcv's fits (the gam front end).

fe_poisson_model <- function(n = 60, seed = 11) {
  set.seed(seed)
  X <- cbind("(Intercept)" = 1, x1 = rnorm(n), x2 = runif(n, -1, 1))
  offset <- log(runif(n, 0.5, 1.5))
  weights <- rep(c(1, 2, 0.5), length.out = n)
  y <- rpois(n, exp(drop(X %*% c(0.3, 0.5, -0.4)) + offset))
  S <- diag(c(0, 0.5, 0.5))
  neg_lp <- function(b) {
    eta <- drop(X %*% b) + offset
    -sum(weights * (y * eta - exp(eta))) + sum(b * (S %*% b)) / 2
  }
  fit <- optim(c(0, 0, 0), neg_lp, method = "BFGS", hessian = TRUE)
  list(X = X, y = y, weights = weights, offset = offset, S = S,
       mode = stats::setNames(fit$par, colnames(X)), V = solve(fit$hessian))
}

# One small data set with a response for every family, prior weights and an
# offset (trials for the binomial).
eco_family_data <- function(n = 40, seed = 32) {
  set.seed(seed)
  X <- cbind("(Intercept)" = 1, x = seq(-1, 1, length.out = n))
  beta <- c(0.4, 0.6)
  eta <- drop(X %*% beta)
  w <- rep(c(1, 2, 3, 4), length.out = n)
  list(X = X, beta = beta, w = w, offset = rep(c(0, 0.1), length.out = n),
       y = list(gaussian = rnorm(n, eta, sqrt(0.5 / w)),
                poisson = rpois(n, exp(eta)),
                binomial = rbinom(n, w, plogis(eta)) / w,
                gamma = rgamma(n, shape = 2 * w, scale = exp(eta) / (2 * w)),
                nb = rnbinom(n, mu = exp(eta), size = 3)),
       scale = c(gaussian = 0.5, poisson = 1, binomial = 1, gamma = 0.5, nb = 1))
}

# n observations, p columns (an intercept first when p > 0), a response drawn
# from the family at the fixture's own linear predictor, a non-zero offset and
# weights that include a zero, a fractional and a negative one.
likelihood_fixture <- function(family, seed = 1, n = 7, p = 3, theta = 2.5) {
  set.seed(seed)
  X <- matrix(round(rnorm(n * p), 2), n, p)
  if (p > 0) X[, 1] <- 1
  beta <- as.numeric(round(seq(0.4, -0.3, length.out = p), 2))
  offset <- round(runif(n, -0.3, 0.3), 2)
  weights <- rep_len(c(1, 0, 0.5, 2, 1.5, -0.25, 3), n)
  eta <- drop(X %*% beta) + offset
  if (p == 0) eta <- offset
  y <- switch(family,
    gaussian = round(eta + rnorm(n), 2),
    poisson = as.numeric(rpois(n, exp(eta))),
    binomial = as.numeric(rbinom(n, 1, plogis(eta))),
    gamma = round(rgamma(n, shape = 2, rate = 2 / exp(eta)), 3),
    nb = as.numeric(rnbinom(n, size = theta, mu = exp(eta)))
  )
  list(family = family, X = X, beta = beta, y = y, weights = weights, offset = offset,
       theta = theta)
}

# Small seeded data sets for the sampler tests, one per built-in family,
# with a t proposal centred near the mode and scaled by an approximate
# posterior covariance, so that a short chain both accepts and rejects.
sampler_fixture <- function(family = "gaussian", n = 15, p = 3, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(round(rnorm(n * (p - 1)), 2), n, p - 1))
  beta <- c(0.4, seq(-0.5, 0.5, length.out = p - 1))[seq_len(p)]
  offset <- round(runif(n, -0.2, 0.2), 2)
  weights <- sample(c(0.5, 1, 2), n, replace = TRUE)
  mu_link <- drop(X %*% beta) + offset
  scale <- 1
  theta <- 1
  y <- switch(family,
    gaussian = { scale <- 0.8; mu_link + rnorm(n, sd = sqrt(scale)) },
    poisson = rpois(n, exp(mu_link)),
    binomial = rbinom(n, 1, plogis(mu_link)),
    gamma = { scale <- 0.5; rgamma(n, shape = 1 / scale, rate = 1 / (scale * exp(mu_link))) },
    nb = { theta <- 3; rnbinom(n, size = theta, mu = exp(mu_link)) }
  )
  mu <- switch(family, gaussian = rep(1, n), poisson = exp(mu_link),
               binomial = plogis(mu_link) * (1 - plogis(mu_link)), gamma = rep(1, n),
               nb = exp(mu_link) * theta / (theta + exp(mu_link)))
  S <- diag(c(0, rep(0.5, p - 1)), p)
  H <- (crossprod(X * sqrt(weights * mu)) + S) / scale
  list(X = X, S = S, y = y, weights = weights, offset = offset, family = family,
       scale = scale, theta = theta, beta_mode = beta, R = chol(1.3 * solve(H)),
       beta_start = beta + 0.1)
}

gam_data <- function(n = 200, seed = 21) {
  set.seed(seed)
  d <- data.frame(x0 = runif(n), x1 = runif(n), x2 = runif(n),
                  fac = factor(sample(letters[1:4], n, replace = TRUE)),
                  region = factor(sample(paste0("r", 1:6), n, replace = TRUE),
                                  levels = paste0("r", 1:6)))
  d$mu <- exp(0.5 + sin(2 * pi * d$x0) + 0.5 * d$x1 * d$x2 +
                c(0, 0.3, -0.2, 0.4)[d$fac])
  d$off <- log(runif(n, 0.5, 2))
  d$w <- runif(n, 0.5, 2)
  d$yg <- d$mu + rnorm(n, sd = 1 / sqrt(d$w))
  d$yp <- rpois(n, d$mu * exp(d$off))
  d$succ <- rbinom(n, 5, plogis(log(d$mu) - 1))
  d$yb <- factor(ifelse(rbinom(n, 1, plogis(log(d$mu) - 1)) == 1, "yes", "no"))
  d$ygam <- rgamma(n, 3, 3 / d$mu)
  d$ynb <- rnbinom(n, mu = d$mu, size = 3)
  d$x1b <- 2 * d$x1
  d
}
