expect_png <- function(path, min_bytes = 5000) {
  expect_true(file.exists(path))
  expect_gt(file.size(path), min_bytes)
  expect_identical(readBin(path, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
}

test_that("plot() draws traces and densities on a PNG device and leaves par alone", {
  x <- eco_pois_run(chains = 2, n_draws = 100)
  before <- NULL
  path <- eco_png({
    before <- par("mfrow")
    plot(x)
    expect_identical(par("mfrow"), before)
  })
  expect_png(path)
  # One page of two coefficients' traces against a page of one: more ink.
  blank <- eco_png(plot.new())
  one <- eco_png(plot(x, pars = "x1", type = "trace"))
  expect_png(one)
  expect_gt(file.size(one), file.size(blank))
  # A constant coefficient (as mgcv's aliased ones) still plots.
  x$draws[, "x2"] <- 0
  expect_png(eco_png(plot(x, pars = "^x", type = "density")))
  expect_png(eco_png(plot(x, pars = 1:3, per_page = 2, ask = FALSE)))
  expect_error(plot(x, pars = "nope"), "matches no coefficient name")
})

test_that("the posterior of a smooth is mgcv's term at the draws, and plots", {
  skip_if_not_installed("mgcv")
  set.seed(61)
  n <- 150
  dat <- data.frame(x = runif(n), fac = factor(sample(c("a", "b"), n, TRUE)), z = runif(n),
                    w = runif(n))
  dat$y <- sin(2 * pi * dat$x) * (dat$fac == "a") + dat$x * (dat$fac == "b") +
    rnorm(n, sd = 0.3)
  fit <- mgcv::gam(y ~ fac + s(x, by = fac, k = 8) + s(z, w, k = 10), data = dat,
                   method = "REML")
  set.seed(62)
  x <- mh_gam(fit, n_draws = 200, chains = 1L, df = 10, rw_scale = 0)
  at <- eco_with_draws(x, rep(coef(fit), each = 3))
  for (lev in c("a", "b")) {
    label <- paste0("s(x):fac", lev)
    sp <- smooth_posterior(at, label, n = 7)
    grid <- data.frame(x = sp$grid$x, fac = factor(lev, levels = c("a", "b")), z = 0.5,
                       w = 0.5)
    ref <- predict(fit, grid, type = "terms")[, label]
    expect_equal(sp$grid$median, unname(ref), label = label)
    expect_equal(sp$draws[, 2], unname(ref))
    expect_identical(range(sp$grid$x), range(dat$x))
  }
  sp <- smooth_posterior(x, 1, n = 30, level = 0.8)
  expect_identical(dim(sp$draws), c(30L, 200L))
  expect_equal(sp$grid$upper, apply(sp$draws, 1, quantile, 0.9, names = FALSE))
  expect_true(all(sp$grid$lower <= sp$grid$median & sp$grid$median <= sp$grid$upper))
  path <- eco_png(out <- plot_smooth(x, "s(x):faca", n_curves = 10))
  expect_png(path)
  expect_identical(out$label, "s(x):faca")
  bad <- list(
    list(quote(plot_smooth(x, "s(q)")), "`term` must be the label or position of one of the smooths \"s\\(x\\):faca\""),
    list(quote(plot_smooth(eco_pois_run(n_draws = 20))), "`x` must be a result of mh_gam\\(\\)"),
    list(quote(smooth_posterior(x, level = 1)), "`level` must be a single probability")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
})

test_that("surfaces, factor-smooth curves and random effects are mgcv's terms at the draws", {
  skip_if_not_installed("mgcv")
  set.seed(63)
  n <- 240
  dat <- data.frame(x = runif(n), z = runif(n), u = runif(n),
                    f = factor(sample(c("p", "q", "r"), n, TRUE)),
                    site = factor(sample(paste0("s", 1:8), n, TRUE), levels = paste0("s", 1:8)))
  effect <- seq(-1, 1, length.out = 8)
  dat$y <- sin(3 * dat$x) * dat$z + 0.3 * as.numeric(dat$f) * dat$x +
    effect[dat$site] + rnorm(n, sd = 0.3)
  fit <- mgcv::gam(y ~ te(x, z, k = 4) + s(x, f, bs = "fs", k = 4) + s(site, bs = "re") +
                     ti(x, u, k = 3) + s(x, z, u, k = 12), data = dat, method = "REML")
  set.seed(64)
  x <- mh_gam(fit, n_draws = 300, chains = 1L)
  at <- eco_with_draws(x, rep(coef(fit), each = 3))
  terms_at <- function(grid, label) {
    full <- data.frame(x = 0.5, z = 0.5, u = 0.5, f = factor("p", levels = c("p", "q", "r")),
                       site = factor("s1", levels = levels(dat$site)))[rep(1, nrow(grid)), ]
    full[names(grid)] <- grid
    unname(predict(fit, full, type = "terms")[, label])
  }
  for (label in c("te(x,z)", "ti(x,u)")) {
    sp <- smooth_posterior(at, label, n = 6)
    expect_identical(sp$type, "surface")
    vars <- if (label == "te(x,z)") c("x", "z") else c("x", "u")
    expect_identical(names(sp$grid), c(vars, "median", "lower", "upper", "width"))
    expect_identical(nrow(sp$grid), 36L)
    expect_identical(range(sp$grid[[vars[2]]]), range(dat[[vars[2]]]))
    expect_equal(sp$grid$median, terms_at(sp$grid[vars], label), label = label)
  }
  sp <- smooth_posterior(at, "s(x,f)", n = 5)
  expect_identical(sp$type, "factor_curves")
  expect_identical(as.character(unique(sp$grid$f)), c("p", "q", "r"))
  expect_equal(sp$grid$median, terms_at(sp$grid[c("x", "f")], "s(x,f)"))
  # A random effect: each level's coefficient, labelled by the level.
  re <- smooth_posterior(x, "s(site)", level = 0.5)
  cols <- grep("^s\\(site\\)", colnames(x$draws))
  expect_identical(re$grid$level, levels(dat$site))
  expect_equal(re$grid$median, unname(apply(x$draws[, cols], 2, median)))
  expect_equal(re$grid$upper, unname(apply(x$draws[, cols], 2, quantile, 0.75)))
  expect_gt(cor(re$grid$median, effect), 0.9)
  # Surface widths are the bands' widths; the posterior's, not the mode's.
  sp <- smooth_posterior(x, "te(x,z)", n = 5, level = 0.9)
  expect_equal(sp$grid$width, apply(sp$draws, 1, quantile, 0.95, names = FALSE) -
                 apply(sp$draws, 1, quantile, 0.05, names = FALSE))
  expect_true(all(sp$grid$width > 0))
  for (label in c("te(x,z)", "ti(x,u)", "s(x,f)", "s(site)")) {
    expect_png(eco_png(out <- plot_smooth(x, label, n = 12)))
    expect_identical(out$label, label)
  }
  expect_png(eco_png(plot_smooth(x, "te(x,z)", too_far = 0)))
  expect_error(plot_smooth(x, "s(x,z,u)"),
               "draws smooths of one or two numeric variables.*s\\(x,z,u\\) is a smooth of x, z, u")
  expect_error(plot_smooth(x, "te(x,z)", too_far = -1), "`too_far` must be")
})

test_that("trace plots number the stored states as as.mcmc() does", {
  x <- eco_pois_run(chains = 1, n_draws = 50, thin = 3)
  usr <- NULL
  eco_png({
    plot(x, pars = 1, type = "trace")
    usr <- par("usr")
  })
  # The first stored state is iteration burnin + 1, the last burnin + 1 + 3 * 49.
  expected <- c(21, 21 + 3 * 49)
  expect_equal(usr[1:2], expected + c(-1, 1) * 0.04 * diff(expected))
  skip_if_not_installed("coda")
  expect_identical(coda::mcpar(coda::as.mcmc(x))[1:2], expected)
})

test_that("plot() draws bayesplot's mcmc_ plots through plotfun, as rstanarm's plot()", {
  skip_if_not_installed("bayesplot")
  skip_if_not_installed("ggplot2")
  x <- eco_pois_run(chains = 2, n_draws = 100)
  for (p in list(plot(x, "areas"), plot(x, plotfun = "intervals", pars = "x1"),
                 plot(x, plotfun = "mcmc_hist", regex_pars = "^x"))) {
    expect_s3_class(p, "ggplot")
  }
  expect_identical(levels(plot(x, "areas")$data$parameter), colnames(x$draws))
  expect_identical(as.character(unique(plot(x, plotfun = "intervals",
                                            pars = "x1")$data$parameter)), "x1")
  path <- eco_png(print(plot(x, "areas")))
  expect_png(path)
  expect_no_warning(eco_png(print(plot(x, plotfun = "dens_overlay"))))
  expect_error(plot(x, plotfun = "nope"), "bayesplot::mcmc_nope\\(\\) does not exist")
  # A coefficient's name is still a coefficient.
  expect_png(eco_png(plot(x, "x1", type = "trace")))
})
