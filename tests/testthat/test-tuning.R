# The pilot that tunes the t proposal: its choices where the right answer is
# known, its place in the random-number stream, what it leaves alone, and
# its two building blocks (the batched log posterior and Pareto k-hat).

# Catches the tuning warning, if any, and returns it with the value.
with_tuning_warning <- function(expr) {
  msg <- NULL
  value <- withCallingHandlers(expr, morvane_tuning_warning = function(w) {
    msg <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  list(value = value, warning = msg)
}

test_that("the tuning picks large df for normal, small for heavy tails, and warns if no t fits", {
  withr::local_options(morvane.warn_mixing = FALSE)
  set.seed(1)
  X <- matrix(rnorm(200 * 40), 200)
  y <- drop(X %*% rnorm(40)) + rnorm(200)
  # A multivariate t with 4 degrees of freedom, and a strongly skewed
  # posterior, exp(b) ~ Gamma(0.02) in each coordinate, whose long left tail
  # no t centred at the mode reaches often enough.
  heavy <- function(b) -(4 + 4) / 2 * log1p(sum(b^2) / 4)
  skewed <- function(b) sum(0.02 * b - exp(b))
  cases <- list(
    list(name = "normal", run = function() mh_sample(X, y, "gaussian", scale = 1, n_draws = 50),
         df = c(100, Inf), warn = FALSE),
    list(name = "heavy tails", run = function() {
      mh_sample_loglik(heavy, init = rep(0.1, 4), n_draws = 50)
    }, df = c(0, 5), warn = FALSE),
    list(name = "skewed", run = function() {
      mh_sample_loglik(skewed, init = rep(-4, 3), n_draws = 50)
    }, df = c(0, Inf), warn = TRUE)
  )
  for (cs in cases) {
    set.seed(2)
    got <- with_tuning_warning(cs$run())
    r <- got$value
    expect_gte(r$settings$df, cs$df[1])
    expect_lte(r$settings$df, cs$df[2])
    expect_identical(r$tuning$df, r$settings$df)
    expect_identical(!is.null(got$warning), cs$warn, label = cs$name)
    p <- length(r$proposal$mode)
    if (cs$warn) {
      expect_match(got$warning, "No t proposal fits this posterior well")
      expect_match(got$warning, "random walk is switched on")
      expect_true(r$tuning$poor)
      expect_true(r$tuning$khat > 0.7 || r$tuning$ess < 0.02)
      expect_equal(r$settings$rw_scale, 2.38^2 / p)
    }
    if (cs$name == "normal") {
      # The t fits: the walk stays off and the efficiency is near 1.
      expect_identical(r$settings$rw_scale, 0)
      expect_gt(r$tuning$ess, 0.9)
      expect_lt(r$tuning$khat, 0.5)
    }
  }
  # A walk the caller switched off stays off; the warning says what to do.
  set.seed(2)
  got <- with_tuning_warning(mh_sample_loglik(skewed, init = rep(-4, 3), n_draws = 50,
                                              rw_scale = 0))
  expect_identical(got$value$settings$rw_scale, 0)
  expect_match(got$warning, "Switch the random walk on \\(rw_scale = NULL\\)")
})

test_that("a tuned run is fixed by set.seed(): the pilot draws first, then the chain", {
  withr::local_options(morvane.warn_mixing = FALSE)
  m <- fe_poisson_model()
  run <- function(...) {
    mh_sample(m$X, m$y, "poisson", S = m$S, weights = m$weights, offset = m$offset,
              n_draws = 40, burnin = 5, ...)
  }
  set.seed(5)
  a <- run()
  after <- fe_rng_state()
  set.seed(5)
  b <- run()
  expect_identical(a$draws, b$draws)
  expect_identical(a$tuning[c("df", "scale", "khat", "ess")],
                   b$tuning[c("df", "scale", "khat", "ess")])
  expect_identical(fe_rng_state(), after)

  # One chain: the pilot's normals and chi-squares, then exactly the routine
  # with the tuned proposal.
  set.seed(6)
  one <- run(chains = 1)
  tn <- one$tuning
  p <- 3
  set.seed(6)
  sizes <- c(64, 64, 64, 64) # the reference batch of 256 in four parts
  for (j in seq_along(sizes)) {
    rnorm(p * sizes[j])
    rchisq(sizes[j], c(3, 15, 1000, 10)[j])
  }
  rnorm(p * 256)
  rchisq(256, tn$df)
  R <- chol(unname(one$proposal$V))
  ref <- morvane:::sampling_mh_cpp(m$X, m$S, unname(one$proposal$mode), R,
                                   unname(one$proposal$mode), m$y, m$weights, m$offset,
                                   "poisson", 1, 1, 40L, 5L, 1L, tn$df, one$settings$rw_scale)
  expect_equal(unname(one$draws), ref$bs, tolerance = 1e-12)
  # The proposal kept in the result is the scaled one the chain used.
  found <- mh_sample(m$X, m$y, "poisson", S = m$S, weights = m$weights, offset = m$offset,
                     n_draws = 1, chains = 1, df = 10)
  expect_null(found$tuning)
  expect_equal(unname(one$proposal$V), unname(found$proposal$V) * tn$scale^2)
})

test_that("df, V and rw_scale given by the caller are kept as given", {
  withr::local_options(morvane.warn_mixing = FALSE)
  m <- fe_poisson_model()
  run <- function(...) {
    mh_sample(m$X, m$y, "poisson", S = m$S, weights = m$weights, offset = m$offset,
              n_draws = 20, burnin = 0, chains = 1, ...)
  }
  # V given: only df is tuned, V is not scaled.
  own_V <- m$V * 1.3
  r <- run(V = own_V)
  expect_identical(r$tuning$scale, 1)
  expect_equal(unname(r$proposal$V), unname(own_V))
  # df given: no pilot at all, and the draws are the routine's.
  set.seed(8)
  r <- run(df = 6, rw_scale = 0.1)
  expect_null(r$tuning)
  set.seed(8)
  md <- unname(r$proposal$mode)
  ref <- morvane:::sampling_mh_cpp(m$X, m$S, md, chol(unname(r$proposal$V)), md, m$y,
                                   m$weights, m$offset, "poisson", 1, 1, 20L, 0L, 1L, 6, 0.1)
  expect_identical(unname(r$draws), ref$bs)
  expect_identical(r$settings$rw_scale, 0.1)
  expect_error(run(rw_scale = "fast"), "`rw_scale` must be .*, NULL or \"auto\"")
  # mh_gam(): Vp is the fit's, so its scale is tuned; print() reports it,
  # and with df given it is Vp itself.
  skip_if_not_installed("mgcv")
  set.seed(9)
  d <- data.frame(x = runif(200))
  d$y <- rpois(200, exp(1 + sin(2 * pi * d$x)))
  fit <- mgcv::gam(y ~ s(x, k = 6), family = poisson, data = d, method = "REML")
  g <- mh_gam(fit, n_draws = 20, burnin = 0, chains = 1)
  expect_equal(unname(g$proposal$V), unname(fit$Vp + t(fit$Vp)) / 2 * g$tuning$scale^2)
  out <- capture.output(print(g))
  expect_match(out, sprintf("Proposal tuned by a pilot of 512 draws .*df %s, scale factor %s",
                            g$tuning$df, g$tuning$scale), all = FALSE)
  g <- mh_gam(fit, n_draws = 20, burnin = 0, chains = 1, df = 10)
  expect_null(g$tuning)
  expect_equal(unname(g$proposal$V), unname(fit$Vp + t(fit$Vp)) / 2)
})

test_that("the batched log posterior equals the one-at-a-time one, -Inf included", {
  m <- fe_poisson_model()
  B <- cbind(m$mode, m$mode + c(0.1, -0.2, 0.3), c(800, 0, 0), m$mode - 0.05)
  B <- cbind(B, B, B) # more columns than fit in one pass would with a small batch
  got <- morvane:::sampling_log_posterior_batch_cpp(m$X, m$S, B, m$y, m$weights, m$offset,
                                                    "poisson", 1, 1, 1L)
  one <- apply(B, 2, function(b) {
    morvane:::penalised_log_posterior(m$X, m$S, b, m$y, m$weights, m$offset, "poisson", 1,
                                      1)$value
  })
  expect_equal(got, one, tolerance = 1e-12)
  expect_identical(got[3], -Inf)
  expect_identical(morvane:::sampling_log_posterior_batch_cpp(
    m$X, m$S, B[, 0, drop = FALSE], m$y, m$weights, m$offset, "poisson", 1, 1, 1L), numeric(0))
  bad <- list(B = B[-1, ], S = m$S[-1, -1], y = m$y[-1], threads = 0L)
  for (nm in names(bad)) {
    args <- list(m$X, m$S, B, m$y, m$weights, m$offset, "poisson", 1, 1, 1L)
    names(args) <- c("X", "S", "B", "y", "weights", "offset", "family", "scale", "theta",
                     "threads")
    args[[nm]] <- bad[[nm]]
    expect_error(do.call(morvane:::sampling_log_posterior_batch_cpp, unname(args)),
                 "Invalid compiled log posterior inputs.", fixed = TRUE, label = nm)
  }
})

test_that("Pareto k-hat finds the tail shape of known weights", {
  set.seed(10)
  S <- 4000
  # Generalised Pareto tails of shape 0.3 and 0.8, and light (normal) tails.
  gp <- function(k) log((runif(S)^(-k) - 1) / k)
  expect_equal(morvane:::pareto_khat(gp(0.3)), 0.3, tolerance = 0.1 / 0.3)
  expect_equal(morvane:::pareto_khat(gp(0.8)), 0.8, tolerance = 0.15 / 0.8)
  expect_lt(morvane:::pareto_khat(rnorm(S, sd = 0.1)), 0.2)
  expect_true(is.na(morvane:::pareto_khat(rep(0, 100))))
  skip_if_not_installed("loo")
  for (lw in list(gp(0.5), rnorm(300), gp(0.9)[1:256])) {
    ref <- suppressWarnings(loo::psis(lw, r_eff = 1))$diagnostics$pareto_k
    expect_equal(morvane:::pareto_khat(lw), ref, tolerance = 1e-6)
  }
})
