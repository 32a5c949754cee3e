# mh_glm() with mgcv's families against brms's NUTS under the same priors:
# beta regression and ordered categories, seeded and small. Each brms model
# compiles for about a minute, so the test runs only with
# MORVANE_STAN_TESTS=true (and brms with a working rstan; see the header of
# bench/bench-smoothing-stan.R for BH's headers).

test_that("beta regression and ordered categories agree with brms", {
  skip_if_not(identical(Sys.getenv("MORVANE_STAN_TESTS"), "true"),
              "set MORVANE_STAN_TESTS=true to compare with brms")
  skip_if_not_installed("brms")
  skip_if_not_installed("posterior")
  set.seed(8)
  n <- 300
  d <- data.frame(x1 = stats::rnorm(n), x2 = stats::runif(n))
  eta <- 0.2 + 0.6 * d$x1 - 0.5 * d$x2
  d$yb <- stats::rbeta(n, stats::plogis(eta) * 8, stats::plogis(-eta) * 8)
  d$yo <- factor(findInterval(eta + stats::rlogis(n), c(-0.4, 0.8)) + 1, levels = 1:3,
                 ordered = TRUE)
  cases <- list(
    list(formula = yb ~ x1 + x2, mh = "beta", brms = brms::Beta(),
         prior = c(brms::prior(normal(0, 2.5), class = b),
                   brms::prior(normal(0, 5), class = Intercept),
                   brms::prior(gamma(0.01, 0.01), class = phi)),
         map = c("(Intercept)" = "b_Intercept", x1 = "b_x1", x2 = "b_x2", phi = "phi")),
    list(formula = yo ~ x1 + x2, mh = "cumulative", brms = brms::cumulative("logit"),
         prior = c(brms::prior(normal(0, 2.5), class = b),
                   brms::prior(student_t(3, 0, 2.5), class = Intercept)),
         map = c(x1 = "b_x1", x2 = "b_x2", "Intercept[1]" = "b_Intercept[1]",
                 "Intercept[2]" = "b_Intercept[2]")))
  for (cs in cases) {
    set.seed(1)
    fit <- mh_glm(cs$formula, family = cs$mh, data = d, n_draws = 5000, chains = 4,
                  prior = normal(0, 2.5), prior_intercept = normal(0, 5))
    bf <- suppressMessages(suppressWarnings(
      brms::brm(cs$formula, family = cs$brms, data = d, prior = cs$prior, chains = 4,
                cores = 1, iter = 2000, seed = 1, refresh = 0, silent = 2)))
    nuts <- as.matrix(bf$fit)[, unname(cs$map), drop = FALSE]
    colnames(nuts) <- names(cs$map)
    mh <- fit$draws[, names(cs$map), drop = FALSE]
    mcse <- function(m) apply(m, 2, function(v) posterior::mcse_mean(v))
    z <- (colMeans(mh) - colMeans(nuts)) / sqrt(mcse(mh)^2 + mcse(nuts)^2)
    ratio <- apply(mh, 2, stats::sd) / apply(nuts, 2, stats::sd)
    expect_lt(max(abs(z)), 4, label = cs$mh)
    expect_lt(max(abs(ratio - 1)), 0.1, label = cs$mh)
  }
})
