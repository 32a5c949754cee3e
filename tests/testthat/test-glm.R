# mh_glm(): the compiled joint posterior, the mode search, the agreement
# with rstanarm and with exact results, the formula front end and its
# refusals, and mh_sample()'s sampled scale.

glm_lp <- function(X, y, w, off, family, aux, theta = 1, location = numeric(),
                   precision = matrix(0, 0, 0), rate = 0, par, threads = 1L) {
  totals <- morvane:::glm_totals_cpp(list(morvane:::glm_totals_states_cpp(y, w, aux)))
  morvane:::glm_log_posterior_cpp(X, y, w, off, family, theta, aux, location, precision,
                                  rate, totals, as.matrix(par), threads)
}

test_that("the compiled joint log posterior is the family's density with the prior and the log-Jacobian", {
  set.seed(11)
  n <- 40
  X <- cbind(1, rnorm(n), runif(n))
  w <- rep(c(1, 2, 0.5, 0), 10)
  off <- rnorm(n, 0, 0.1)
  loc <- c(0.1, 0, -0.2)
  P <- crossprod(matrix(rnorm(9), 3)) + diag(3)
  prior <- function(b) -0.5 * sum((b - loc) * (P %*% (b - loc)))
  eta <- function(b) drop(X %*% b) + off
  b0 <- c(0.3, 0.5, -0.4)
  cases <- list(
    sigma = list(family = "gaussian", y = rnorm(n, eta(b0), 2),
                 d = function(y, e, a) dnorm(y, e, a, log = TRUE)),
    shape = list(family = "gamma", y = rgamma(n, 3, 3 / exp(eta(b0))),
                 d = function(y, e, a) dgamma(y, a, a / exp(e), log = TRUE)),
    reciprocal_dispersion = list(family = "nb", y = rnbinom(n, size = 3, mu = exp(eta(b0))),
                                 d = function(y, e, a) dnbinom(y, size = a, mu = exp(e),
                                                               log = TRUE))
  )
  for (aux in names(cases)) {
    cs <- cases[[aux]]
    # Two points apart in every element, including huge theta and small sigma.
    pars <- list(c(b0, log(1.7)), c(b0 + c(0.2, -0.3, 0.1), log(40)), c(b0, log(0.05)))
    ref <- vapply(pars, function(par) {
      b <- par[1:3]
      a <- exp(par[4])
      sum(w * cs$d(cs$y, eta(b), a)) + prior(b) + par[4] - 0.7 * a
    }, numeric(1))
    lp <- glm_lp(X, cs$y, w, off, cs$family, aux, location = loc, precision = P, rate = 0.7,
                 par = do.call(cbind, pars))
    # Equal up to the terms of y alone.
    expect_equal(lp[-1] - lp[1], ref[-1] - ref[1], tolerance = 1e-10, label = aux)
  }
  # The families without an auxiliary parameter, and a fixed theta.
  yc <- rpois(n, exp(eta(b0)))
  fixed <- list(list("poisson", function(e) dpois(yc, exp(e), log = TRUE)),
                list("nb", function(e) dnbinom(yc, size = 2.5, mu = exp(e), log = TRUE)),
                list("binomial", function(e) dbinom(yc > 1, 1, plogis(e), log = TRUE)))
  for (cs in fixed) {
    yy <- if (cs[[1]] == "binomial") as.double(yc > 1) else yc
    b1 <- b0 + 0.3
    lp <- glm_lp(X, yy, w, off, cs[[1]], "none", theta = 2.5, par = cbind(b0, b1))
    ref <- c(sum(w * cs[[2]](eta(b0))), sum(w * cs[[2]](eta(b1))))
    expect_equal(lp[2] - lp[1], ref[2] - ref[1], tolerance = 1e-10, label = cs[[1]])
  }
  # Where the auxiliary parameter overflows, -Inf rather than NaN.
  expect_identical(glm_lp(X, cases$sigma$y, w, off, "gaussian", "sigma", par = c(b0, 800)),
                   -Inf)
  expect_error(glm_lp(X, yc, w, off, "poisson", "sigma", par = c(b0, 0)),
               "Invalid compiled glm sampler inputs")
})

test_that("the normal-equations start is glm()'s fit for the gaussian, near it for the rest", {
  fits <- list(list(mpg ~ wt + hp, mtcars, gaussian()),
               list(Claims ~ District + offset(log(Holders)), MASS::Insurance, poisson()),
               list(cbind(ncases, ncontrols) ~ agegp, esoph, binomial()))
  for (f in fits) {
    ref <- suppressWarnings(glm(f[[1]], family = f[[3]], data = f[[2]]))
    X <- model.matrix(ref)
    y <- ref$y
    off <- if (is.null(ref$offset)) rep(0, length(y)) else ref$offset
    start <- morvane:::normal_equations_start(X, y, ref$prior.weights, off, f[[3]])
    tol <- if (f[[3]]$family == "gaussian") 1e-7 else 0.05
    expect_equal(start, unname(coef(ref)), tolerance = tol, label = deparse(f[[1]]))
  }
})

test_that("the quick reweighted least squares gives glm.fit()'s coefficients bit for bit", {
  set.seed(12)
  n <- 400
  x1 <- rnorm(n)
  x2 <- runif(n)
  X <- cbind(1, x1, x2)
  eta <- 0.3 + 0.5 * x1 - x2
  trials <- sample(1:6, n, TRUE)
  off <- rnorm(n, 0, 0.1)
  cases <- list(
    poisson_offset = list(rpois(n, exp(eta + off)), rep(1, n), off, poisson()),
    binomial_trials = list(rbinom(n, trials, plogis(eta)) / trials, as.double(trials),
                           rep(0, n), binomial()),
    binomial_01_weights = list(rbinom(n, 1, plogis(eta)), runif(n, 0.5, 2), rep(0, n),
                               binomial()),
    nb_fixed = list(rnbinom(n, mu = exp(eta), size = 2), rep(1, n), rep(0, n),
                    MASS::negative.binomial(2))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    ref <- suppressWarnings(glm.fit(X, cs[[1]], cs[[2]], offset = cs[[3]], family = cs[[4]]))
    got <- suppressWarnings(morvane:::irls_coefficients(X, cs[[1]], cs[[2]], cs[[3]],
                                                        cs[[4]]))
    expect_identical(got, unname(ref$coefficients), label = nm)
  }
  # Off glm.fit()'s plain path it declines, for glm.fit() to take over:
  # rows without weight, collinear columns, a fit that does not converge.
  y <- cases$poisson_offset[[1]]
  f <- function(...) morvane:::irls_coefficients(...)
  expect_null(f(X, y, replace(rep(1, n), 3, 0), rep(0, n), poisson()))
  expect_null(f(cbind(X, 2 * x1), y, rep(1, n), rep(0, n), poisson()))
  expect_null(f(X, y, rep(1, n), rep(0, n), poisson(), max_steps = 1L))
})

test_that("missing values are handled by the missing-value action in force, as model.frame() does", {
  set.seed(5)
  d <- data.frame(y = rpois(40, 2), x = rnorm(40), g = factor(sample(c("a", "b", "c"), 40, TRUE)),
                  w = runif(40, 0.5, 1.5))
  with_na <- function(col, row) {
    d[[col]][row] <- NA
    d
  }
  cases <- list(
    none = list(d, "na.omit"),
    x = list(with_na("x", 3), "na.omit"),
    y = list(with_na("y", 7), "na.omit"),
    weights = list(with_na("w", 9), "na.omit"),
    level_dropped = list(within(d, x[g == "c"] <- NA), "na.omit"),
    exclude = list(with_na("x", 3), "na.exclude"),
    fail_none = list(d, "na.fail"),
    function_omit = list(with_na("x", 4), na.omit)
  )
  f <- y ~ x + g
  fit_of <- function(data) {
    suppressWarnings(mh_glm(f, family = poisson(), data = data, weights = w,
                            n_draws = 20, burnin = 0, chains = 1, df = 10))
  }
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    withr::local_options(na.action = cs[[2]])
    ref <- stats::model.frame(f, data = cs[[1]], weights = w, drop.unused.levels = TRUE)
    fit <- fit_of(cs[[1]])
    expect_identical(fit$model_frame, ref, label = nm)
    expect_identical(fit$glm$na.action, attr(ref, "na.action"), label = nm)
  }
  withr::local_options(na.action = "na.fail")
  expect_error(fit_of(with_na("x", 3)), "missing values in object")
})

test_that("the prior precision of the centred intercept is the matrix product's, entry by entry", {
  # P = A' D A, formed without the p^3 products: the same doubles, zeros +0.
  set.seed(4)
  d <- data.frame(y = rpois(60, 3), x = rnorm(60, 2), g = factor(sample(letters[1:5], 60, TRUE)),
                  z = rep(0, 60))
  by_product <- function(X, pr) {
    p <- ncol(X)
    icpt <- match("(Intercept)", colnames(X))
    A <- diag(p)
    if (!is.na(icpt) && p > 1) A[icpt, -icpt] <- colMeans(X[, -icpt, drop = FALSE])
    dd <- numeric(p)
    slopes <- setdiff(seq_len(p), icpt)
    if (!is.null(pr$record$prior_intercept)) {
      dd[icpt] <- 1 / pr$record$prior_intercept$adjusted_scale^2
    }
    if (!is.null(pr$record$prior)) dd[slopes] <- 1 / pr$record$prior$adjusted_scale^2
    P <- crossprod(A, diag(dd, p) %*% A)
    (P + t(P)) / 2
  }
  cases <- list(
    default = list(y ~ x + g, "poisson", default_prior_coef(), default_prior_intercept()),
    gaussian = list(x ~ g, "gaussian", normal(0, c(1, 2, 3, 4)), normal(1, 3, TRUE)),
    flat_intercept = list(y ~ x + g + z, "poisson", normal(0, 2), NULL),
    no_intercept = list(y ~ 0 + x + g, "binomial", normal(0, 1, TRUE), NULL),
    intercept_only = list(y ~ 1, "poisson", normal(), normal(0, 5))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    X <- model.matrix(cs[[1]], d)
    yy <- if (cs[[2]] == "binomial") as.double(d$y > 2) else model.response(model.frame(cs[[1]], d))
    pr <- morvane:::resolve_priors(X, yy, cs[[2]], "none", cs[[3]], cs[[4]], NULL, FALSE)
    ref <- by_product(X, pr)
    expect_identical(pr$precision, ref, label = nm)
    expect_identical(1 / pr$precision, 1 / ref, label = nm)
  }
})

test_that("the sparse cross-product of factor columns is the dense one", {
  set.seed(6)
  g <- factor(sample(1:40, 300, TRUE))
  x <- rnorm(300)
  w <- runif(300)
  X <- model.matrix(~ g + x)
  X[5, ] <- 0 # a row without any non-zero entry
  X[9, ] <- rnorm(ncol(X)) # and one full row
  nz <- morvane:::sparse_pattern(X)
  expect_false(is.null(nz))
  expect_equal(morvane:::sparse_information(nz, w, ncol(X)), unname(crossprod(X * sqrt(w))),
               tolerance = 1e-13)
  # Dense columns take the dense product.
  expect_null(morvane:::sparse_pattern(cbind(1, matrix(rnorm(3000), 300))))
})

test_that("the joint mode search finds the mode and the curvature of the joint posterior", {
  cases <- list(
    list(mpg ~ wt + hp, mtcars, "gaussian"),
    list(Volume ~ log(Girth), datasets::trees, Gamma(link = "log")),
    list(Days ~ Sex + Eth, MASS::quine, "nb"),
    list(Claims ~ District + offset(log(Holders)), MASS::Insurance, poisson())
  )
  for (cs in cases) {
    # A given df keeps the tuning from scaling V, which this test compares.
    fit <- mh_glm(cs[[1]], data = cs[[2]], family = cs[[3]], n_draws = 5, burnin = 0,
                  chains = 1, df = 10)
    gm <- fit$model
    aux <- if (length(fit$aux)) fit$aux else "none"
    pr <- morvane:::resolve_priors(gm$X, gm$y, gm$family, aux, morvane:::default_prior_coef(),
                                   morvane:::default_prior_intercept(), exponential(1, TRUE),
                                   FALSE)
    g <- list(X = gm$X, y = gm$y, weights = gm$weights, offset = gm$offset,
              family = gm$family, theta = if (is.null(gm$theta)) 1 else gm$theta, aux = aux,
              location = pr$location, precision = pr$precision, aux_rate = pr$aux_rate)
    if (aux != "none") g$theta <- 1
    f <- function(par) morvane:::glm_log_post(g, par)
    m <- unname(fit$proposal$mode)
    # The start that wide models take, by the normal equations instead of
    # glm.fit()'s QR, leads the search to the same mode.
    expect_equal(morvane:::glm_mode(g, morvane:::glm_start(g, max_work = 0))$mode, m,
                 tolerance = 1e-9, label = deparse(cs[[1]]))
    H <- optimHess(m, function(x) -f(x))
    expect_equal(unname(fit$proposal$V), solve(H), tolerance = 1e-4,
                 label = deparse(cs[[1]]))
    # No coordinate step raises the log posterior.
    sd <- sqrt(diag(solve(H)))
    for (j in seq_along(m)) {
      e <- replace(numeric(length(m)), j, 1e-3 * sd[j])
      expect_lte(max(f(m + e), f(m - e)), f(m) + 1e-9)
    }
  }
})

test_that("the posteriors agree with rstanarm's, auxiliary parameters included", {
  skip_if_not_installed("rstanarm")
  skip_if_not_installed("posterior")
  skip_if_not_installed("MASS")
  suppressPackageStartupMessages(requireNamespace("rstanarm"))
  for (nm in names(glm_reference_cases())) {
    cs <- glm_reference_cases()[[nm]]
    data <- eval(cs$data)
    st <- suppressWarnings(eval(bquote(rstanarm::stan_glm(
      .(cs$formula), data = data, family = .(cs$stan), chains = 2, iter = 2000,
      refresh = 0, seed = 3))))
    set.seed(3)
    mh <- eval(bquote(mh_glm(.(cs$formula), data = data, family = .(cs$mh), n_draws = 2500,
                             chains = 2)))
    b <- draws_moments(morvane_array(mh))
    a <- draws_moments(as.array(st))[rownames(b), ]
    z <- (a[, "mean"] - b[, "mean"]) / sqrt(a[, "mcse_mean"]^2 + b[, "mcse_mean"]^2)
    expect_lt(max(abs(z)), 4, label = nm)
    expect_lt(max(abs(b[, "sd"] / a[, "sd"] - 1)), 0.1, label = nm)
    # The priors after autoscaling are rstanarm's.
    ps <- rstanarm::prior_summary(st)
    mine <- rstantools::prior_summary(mh)
    expect_equal(unname(mine$prior$adjusted_scale), unname(c(ps$prior$adjusted_scale)),
                 tolerance = 1e-6, label = nm)
    expect_equal(mine$prior_intercept$location, c(ps$prior_intercept$location),
                 tolerance = 1e-6, label = nm)
  }
})

test_that("with flat priors the gaussian posterior is the exact t and scaled inverse chi-square", {
  skip_if_not_installed("posterior")
  set.seed(21)
  fit <- mh_glm(mpg ~ wt + hp, data = mtcars, prior = NULL, prior_intercept = NULL,
                prior_aux = NULL, n_draws = 3000, chains = 2)
  X <- model.matrix(fit)
  y <- mtcars$mpg
  n <- nrow(X)
  p <- ncol(X)
  ls <- lm.fit(X, y)
  # A flat prior on sigma: nu = n - p - 1 degrees of freedom.
  nu <- n - p - 1
  s2 <- sum(ls$residuals^2) / nu
  se <- sqrt(diag(chol2inv(qr.R(ls$qr))) * s2)
  ess <- posterior::ess_bulk
  arr <- morvane_array(fit)
  for (j in seq_len(p)) {
    # The fraction of draws below exact quantiles, within Monte Carlo error.
    for (q in c(0.05, 0.5, 0.95)) {
      cut <- ls$coefficients[j] + se[j] * qt(q, nu)
      ind <- arr[, , j] < cut
      expect_lt(abs(mean(ind) - q), 4 * sqrt(q * (1 - q) / ess(ind + 0)),
                label = paste(colnames(X)[j], q))
    }
  }
  sigma2 <- arr[, , "sigma"]^2
  for (q in c(0.05, 0.5, 0.95)) {
    cut <- nu * s2 / qchisq(1 - q, nu)
    ind <- sigma2 < cut
    expect_lt(abs(mean(ind) - q), 4 * sqrt(q * (1 - q) / ess(ind + 0)), label = q)
  }
})

test_that("the glm posterior's draws, rates and seed do not depend on the threads", {
  # Every pass of the batch (64 predictors a row) is threaded from about
  # 1000 rows on; a walk step (one a row) from 65,536, which the largest
  # case passes, with the walk by kept predictors and by passes. The
  # negative binomial's terms take each vector's own theta.
  set.seed(3)
  make <- function(n) {
    x1 <- rnorm(n)
    x2 <- runif(n)
    eta <- 0.3 + 0.4 * x1 - 0.2 * x2
    data.frame(x1, x2, g = eta + rnorm(n), nb = rnbinom(n, size = 2, mu = exp(eta)),
               gam = rgamma(n, 3, 3 / exp(eta)), w = rep(c(1, 0, 2.5), length.out = n))
  }
  small <- make(3000)
  large <- make(70000)
  cases <- list(
    list(fit = function(k) mh_glm(g ~ x1 + x2, data = small, weights = w, threads = k,
                                  n_draws = 300, chains = 2), label = "gaussian, weights"),
    list(fit = function(k) mh_glm(nb ~ x1 + x2, data = large, family = "nb", threads = k,
                                  n_draws = 300, chains = 1), label = "nb, 70,000 rows"),
    list(fit = function(k) {
      withr::with_options(list(morvane.batch = 5L),
                          mh_glm(nb ~ x1 + x2, data = small, family = "nb", threads = k,
                                 n_draws = 300, chains = 1))
    }, label = "nb, batch 5"),
    list(fit = function(k) {
      mh_sample(cbind(1, small$x1, small$x2), small$gam, "gamma", threads = k,
                n_draws = 300, chains = 1)
    }, label = "mh_sample(), sampled shape"))
  old_cap <- morvane:::predictor_memory_cap_cpp(-1)
  on.exit(morvane:::predictor_memory_cap_cpp(old_cap))
  for (cap in c(-1, 0)) {
    morvane:::predictor_memory_cap_cpp(cap)
    for (cs in cases) {
      runs <- lapply(c(1L, 2L, 3L, 8L), function(k) {
        set.seed(9)
        fit <- suppressWarnings(cs$fit(k))
        list(draws = fit$draws, accept = fit$accept, rw = fit$rw_accept, seed = .Random.seed)
      })
      label <- paste(cs$label, if (cap == 0) "walk by passes" else "kept predictors")
      for (r in runs[-1]) expect_identical(r, runs[[1]], label = label)
    }
  }
})

test_that("mh_sample() samples a missing gaussian or gamma scale, as mh_glm() with flat priors", {
  X <- model.matrix(~ wt + hp, mtcars)
  set.seed(5)
  a <- mh_sample(X, mtcars$mpg, "gaussian", n_draws = 300, chains = 1)
  set.seed(5)
  b <- mh_glm(mpg ~ wt + hp, data = mtcars, prior = NULL, prior_intercept = NULL,
              prior_aux = NULL, n_draws = 300, chains = 1)
  expect_identical(a$draws, b$draws)
  expect_identical(a$aux, "sigma")
  expect_s3_class(a, "morvane_mh")
  expect_false(inherits(a, "morvane_glm"))
  # A scale given is held fixed, as before.
  fixed <- mh_sample(X, mtcars$mpg, "gaussian", scale = 4, n_draws = 20)
  expect_identical(colnames(fixed$draws), colnames(X))
  # A proposal for the coefficients alone gets the scale added; a penalty is
  # a prior unaffected by the scale.
  tr <- datasets::trees
  Xt <- model.matrix(~ log(Girth), tr)
  g <- glm(Volume ~ log(Girth), family = Gamma(link = "log"), data = tr)
  S <- diag(c(0, 0.1))
  set.seed(6)
  r <- mh_sample(Xt, tr$Volume, Gamma(link = "log"), mode = coef(g), V = vcov(g), S = S,
                 n_draws = 2000, chains = 1)
  expect_identical(colnames(r$draws), c(colnames(Xt), "shape"))
  # The shape is close to the reciprocal of glm's dispersion, not 1.
  expect_equal(median(r$draws[, "shape"]), 1 / summary(g)$dispersion, tolerance = 0.25)
  expect_equal(unname(apply(r$draws[, 1:2], 2, sd)), unname(sqrt(diag(vcov(g)))),
               tolerance = 0.25)
})

test_that("a run in segments and on several chains is the run of one call", {
  set.seed(8)
  one <- mh_glm(Days ~ Sex, data = MASS::quine, family = "nb", n_draws = 60, chains = 2,
                burnin = 10)
  withr::with_options(list(morvane.segment_iterations = 7), {
    set.seed(8)
    seg <- mh_glm(Days ~ Sex, data = MASS::quine, family = "nb", n_draws = 60, chains = 2,
                  burnin = 10)
  })
  expect_identical(one$draws, seg$draws)
  expect_identical(one$accept, seg$accept)
  skip_on_os("windows")
  withr::with_options(list(morvane.parallel_seconds = 0), {
    set.seed(8)
    forked <- mh_glm(Days ~ Sex, data = MASS::quine, family = "nb", n_draws = 60,
                     chains = 2, burnin = 10, cores = 2)
  })
  expect_identical(one$draws, forked$draws)
  expect_true(all(one$draws[, "reciprocal_dispersion"] > 0))
})

test_that("the formula front end reads responses, weights, offsets and families as glm() does", {
  es <- datasets::esoph
  set.seed(1)
  a <- mh_glm(cbind(ncases, ncontrols) ~ unclass(agegp), data = es, family = binomial,
              n_draws = 5, chains = 1)
  es$n <- es$ncases + es$ncontrols
  es$prop <- es$ncases / es$n
  set.seed(1)
  b <- mh_glm(prop ~ unclass(agegp), data = es, family = "binomial", weights = n,
              n_draws = 5, chains = 1)
  expect_equal(a$model$y, b$model$y)
  expect_equal(a$model$weights, b$model$weights)
  expect_identical(a$draws, b$draws)
  expect_identical(a$model$family, "binomial")

  ins <- MASS::Insurance
  set.seed(2)
  o1 <- mh_glm(Claims ~ Age + offset(log(Holders)), data = ins, family = poisson(),
               n_draws = 5, chains = 1)
  set.seed(2)
  o2 <- mh_glm(Claims ~ Age, data = ins, family = "poisson", offset = log(Holders),
               n_draws = 5, chains = 1)
  expect_equal(o1$model$offset, log(ins$Holders))
  expect_identical(o1$draws, o2$draws)
  expect_identical(colnames(o1$draws), colnames(model.matrix(~ Age, ins)))
  # New data bring the formula's offset terms with them.
  expect_equal(attr(glm_model_matrix(o1, ins[1:3, ]), "model.offset"), log(ins$Holders[1:3]))

  # Families as objects, functions and names; theta fixed or sampled.
  fams <- list(list(poisson, "poisson", character()),
               list("Gamma", "gamma", "shape"),
               list(mgcv::nb(), "nb", "reciprocal_dispersion"),
               list(mgcv::negbin(2), "nb", character()),
               list(MASS::negative.binomial(2), "nb", character()))
  q <- MASS::quine
  q$Days1 <- q$Days + 1
  for (f in fams) {
    fit <- mh_glm(Days1 ~ Sex, data = q, family = f[[1]], n_draws = 3, burnin = 0,
                  chains = 1)
    expect_identical(fit$model$family, f[[2]])
    expect_identical(fit$aux, f[[3]])
    expect_identical(fit$settings$aux, f[[3]])
  }
  expect_identical(fit$model$theta, 2)

  # An interaction and factors, with the levels kept for new data.
  fit <- mh_glm(mpg ~ wt * factor(am) + factor(cyl), data = mtcars, n_draws = 3, chains = 1)
  expect_identical(colnames(model.matrix(fit)),
                   colnames(model.matrix(mpg ~ wt * factor(am) + factor(cyl), mtcars)))
  expect_identical(colnames(fit$draws), c(colnames(model.matrix(fit)), "sigma"))
  nd <- mtcars[c(3, 20), ]
  Xn <- glm_model_matrix(fit, nd)
  expect_equal(unname(Xn[, ]), unname(model.matrix(fit)[c(3, 20), ]))
  expect_error(glm_model_matrix(fit, transform(nd, cyl = c(5, 4))),
               "level \"5\" of `factor\\(cyl\\)` that the fit did not have \\(it had \"4\", \"6\", \"8\"\\)")
})

test_that("bad calls of mh_glm() stop with a clear message", {
  q <- MASS::quine
  cases <- list(
    list(quote(mh_glm(Days ~ Sex, data = q, family = quasipoisson)),
         "got family quasipoisson with link log"),
    # Gamma() is the inverse link, whose means must be positive
    list(quote(mh_glm(Days ~ Sex, data = q, family = Gamma)),
         "`y` must hold positive values for family \"gamma_inverse\""),
    list(quote(mh_glm(Days ~ Sex, data = q, family = "weibull")), "got \"weibull\""),
    list(quote(mh_glm(Sex ~ Age, data = q, family = poisson)),
         "must be numeric for the poisson family, not a factor"),
    list(quote(mh_glm(Days ~ Sex, data = q, family = MASS::negative.binomial)),
         "needs arguments"),
    list(quote(mh_glm(Days ~ Sex, data = q, adapt = 0.9)), "Unknown argument of mh_glm\\(\\): `adapt`"),
    list(quote(mh_glm(Days ~ Sex, data = q, prior = exponential(1))),
         "`prior` must be normal\\(\\), student_t\\(\\), .*not exponential\\(\\)"),
    list(quote(mh_glm(Days ~ Sex + Age, data = q, prior = normal(c(0, 1)))),
         "one location and scale, or one for each of the 4"),
    list(quote(mh_glm(Days ~ Sex, data = as.matrix(q))), "`data` must be a data frame"),
    list(quote(normal(0, -1)), "`scale` must be positive"),
    list(quote(normal(covariance = matrix(c(1, 2, 2, 1), 2))), "positive definite")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  # Separated outcomes with flat priors are separation, not collinearity.
  sep <- data.frame(y = c(0, 0, 0, 1, 1, 1), x = 1:6, z = c(1, 0, 1, 1, 0, 0))
  flat <- function(f, d) mh_glm(f, data = d, family = binomial, prior = NULL,
                                prior_intercept = NULL, n_draws = 10, chains = 1)
  expect_error(flat(y ~ x + z, sep),
               "outcomes are separated: a combination of its columns .*predicts 6 .*improper")
  sep$y <- c(0, 1, 0, 1, 1, 0)
  expect_error(flat(y ~ x + I(2 * x), sep), "collinear columns")
})

test_that("stan_glm()'s sampler arguments and priors carry over", {
  set.seed(4)
  fit <- mh_glm(mpg ~ wt + am, data = mtcars, iter = 400, warmup = 100, seed = 9,
                refresh = 0, chains = 2,
                prior = normal(c(0, 1), c(2, 3), covariance = NULL))
  expect_identical(fit$settings$n_draws, 300L)
  expect_identical(fit$settings$burnin, 100L)
  set.seed(9)
  again <- mh_glm(mpg ~ wt + am, data = mtcars, n_draws = 300, burnin = 100, chains = 2,
                  prior = normal(c(0, 1), c(2, 3)))
  expect_identical(fit$draws, again$draws)
  # rstanarm's adjusted scales for this model (from its prior_summary()).
  auto <- rstantools::prior_summary(mh_glm(mpg ~ wt + am, data = mtcars, n_draws = 3,
                                           chains = 1))
  expect_equal(unname(round(auto$prior$adjusted_scale, 2)), c(15.40, 30.20))
  expect_equal(auto$prior_intercept$location, mean(mtcars$mpg))
  expect_equal(auto$prior_aux$adjusted_rate, 1 / sd(mtcars$mpg))
  # A covariance prior on the coefficients, and flat priors, in the record.
  cv <- mh_glm(mpg ~ wt + am, data = mtcars, prior = normal(0, covariance = diag(2, 2)),
               prior_intercept = NULL, n_draws = 3, chains = 1)
  ps <- rstantools::prior_summary(cv)
  expect_null(ps$prior_intercept)
  expect_equal(ps$prior$adjusted_scale, sqrt(c(2, 2)))
  expect_output(print(ps), "Intercept \\(after predictors centered\\)\n  flat")
})

test_that("print, formula, terms, model.frame and update work as for rstanarm's fits", {
  set.seed(3)
  fit <- mh_glm(Volume ~ log(Girth), data = datasets::trees, family = Gamma(link = "log"),
                n_draws = 200, chains = 2)
  expect_s3_class(fit, c("morvane_glm", "morvane_mh"), exact = TRUE)
  out <- capture.output(print(fit))
  expect_true(any(grepl("family:       Gamma \\[log\\]", out)))
  expect_true(any(grepl("Median MAD_SD", out)))
  expect_true(any(grepl("^shape ", out)))
  expect_identical(deparse(formula(fit)), "Volume ~ log(Girth)")
  expect_s3_class(terms(fit), "terms")
  expect_identical(nrow(model.frame(fit)), 31L)
  expect_identical(fit$glm$family$family, "Gamma")

  # update() from a frame that no longer exists, with the data only there.
  make <- function() {
    local_trees <- datasets::trees
    mh_glm(Volume ~ log(Girth), data = local_trees, family = Gamma(link = "log"),
           n_draws = 20, chains = 1)
  }
  f0 <- make()
  f1 <- update(f0, . ~ . + log(Height))
  expect_identical(colnames(f1$draws), c("(Intercept)", "log(Girth)", "log(Height)", "shape"))
  expect_identical(f1$call$data, quote(local_trees))
  f2 <- update(f1, n_draws = 7)
  expect_identical(nrow(f2$draws), 7L)
  expect_identical(deparse(formula(f2)), "Volume ~ log(Girth) + log(Height)")
  expect_identical(update(f0, n_draws = 7, evaluate = FALSE)$n_draws, 7)
})

test_that("mh_glm() tunes its proposal as mh_sample() does, and keeps a df given", {
  withr::local_options(morvane.warn_mixing = FALSE)
  set.seed(3)
  tuned <- mh_glm(Days ~ Sex, data = MASS::quine, family = "nb", n_draws = 20, chains = 1)
  expect_false(is.null(tuned$tuning))
  expect_identical(tuned$settings$df, tuned$tuning$df)
  expect_output(print(summary(tuned)), "t proposal df")
  set.seed(3)
  fixed <- mh_glm(Days ~ Sex, data = MASS::quine, family = "nb", n_draws = 20, chains = 1,
                  df = 7)
  expect_null(fixed$tuning)
  expect_identical(fixed$settings$df, 7)
})

test_that("mh_glm() refuses a run whose draws cannot be held, before the mode search", {
  withr::local_options(morvane.memory_limit = 1e5)
  expect_error(mh_glm(VitC ~ HeadWt, data = MASS::cabbages, n_draws = 2000, chains = 4),
               "2000 draws x 4 chains x 3 parameters need about .* is the limit set by")
  # The check counts the sampled sigma too, and passes a run that fits.
  withr::local_options(morvane.memory_limit = 1e7)
  fit <- mh_glm(VitC ~ HeadWt, data = MASS::cabbages, n_draws = 20, chains = 1)
  expect_identical(dim(fit$draws), c(20L, 3L))
})

test_that("QR = TRUE puts the prior on the coefficients of the rotated predictors", {
  withr::local_options(morvane.warn_mixing = FALSE)
  d <- MASS::Melanoma
  f <- I(status == 1) ~ log(thickness) + ulcer + age + sex
  X <- model.matrix(f, d)[, -1]
  n <- nrow(X)
  R <- qr.R(qr(sweep(X, 2, colMeans(X))))
  # theta = R* beta ~ N(0, s^2 I) is beta ~ N(0, s^2 R*^-1 R*^-T); R* is R
  # over sqrt(n - 1) for an autoscaled prior, else R over its last element.
  cases <- list(list(prior = normal(0, 0.3), Rs = R / R[4, 4], s = 0.3, shrinks = TRUE),
                list(prior = normal(0, 2, autoscale = TRUE), Rs = R / sqrt(n - 1), s = 2,
                     shrinks = FALSE))
  for (cs in cases) {
    Ri <- backsolve(cs$Rs, diag(4))
    cov <- cs$s^2 * tcrossprod(Ri)
    set.seed(2)
    qr_fit <- mh_glm(f, data = d, family = binomial, prior = cs$prior, QR = TRUE,
                     n_draws = 20, chains = 1)
    ref <- mh_glm(f, data = d, family = binomial, prior = normal(0, covariance = cov),
                  n_draws = 20, chains = 1)
    plain <- mh_glm(f, data = d, family = binomial, prior = cs$prior, n_draws = 20,
                    chains = 1)
    expect_equal(qr_fit$proposal$mode, ref$proposal$mode, tolerance = 1e-8)
    # The tight prior pulls log(thickness) far from where the same prior on
    # beta holds it.
    if (cs$shrinks) expect_gt(max(abs(qr_fit$proposal$mode - plain$proposal$mode)), 0.1)
    expect_identical(colnames(qr_fit$draws), colnames(plain$draws))
  }
  expect_output(print(rstantools::prior_summary(qr_fit)), "Coefficients \\(in Q-space\\)")
  expect_error(mh_glm(mpg ~ wt, data = mtcars, QR = TRUE), "at least two predictors")
  expect_error(mh_glm(mpg ~ wt + hp, data = mtcars, QR = NA), "`QR` must be TRUE or FALSE")
})

test_that("QR = TRUE gives stan_glm(QR = TRUE)'s posterior", {
  skip_if_not_installed("rstanarm")
  skip_if_not_installed("posterior")
  suppressPackageStartupMessages(requireNamespace("rstanarm"))
  d <- MASS::Melanoma
  f <- I(status == 1) ~ log(thickness) + ulcer + age + sex
  for (auto in c(FALSE, TRUE)) {
    scale <- if (auto) 2.5 else 0.3
    st <- suppressWarnings(rstanarm::stan_glm(
      f, data = d, family = binomial(), prior = rstanarm::normal(0, scale, autoscale = auto),
      QR = TRUE, chains = 2, iter = 2000, refresh = 0, seed = 4))
    set.seed(4)
    mh <- mh_glm(f, data = d, family = binomial, prior = normal(0, scale, autoscale = auto),
                 QR = TRUE, n_draws = 2500, chains = 2)
    pr <- paste("autoscale", auto)
    b <- draws_moments(morvane_array(mh))
    a <- draws_moments(as.array(st))[rownames(b), ]
    z <- (a[, "mean"] - b[, "mean"]) / sqrt(a[, "mcse_mean"]^2 + b[, "mcse_mean"]^2)
    expect_lt(max(abs(z)), 4, label = pr)
    expect_lt(max(abs(b[, "sd"] / a[, "sd"] - 1)), 0.1, label = pr)
  }
})

test_that("weighted fits with a sampled sigma or shape: log_lik() is the sampled likelihood", {
  skip_if_not_installed("loo")
  withr::local_options(morvane.warn_mixing = FALSE)
  d <- transform(mtcars, w = rep(c(1, 2, 0.5, 3), 8))
  S <- 40
  for (fam in c("gaussian", "Gamma")) {
    set.seed(8)
    fit <- mh_glm(mpg ~ wt, data = d, weights = w, family = fam, n_draws = S, chains = 1)
    mu <- rstantools::posterior_epred(fit)
    a <- fit$draws[, fit$aux]
    y <- rep(d$mpg, each = S)
    ref <- switch(fam, gaussian = dnorm(y, mu, a, log = TRUE),
                  Gamma = dgamma(y, shape = a, scale = mu / a, log = TRUE))
    expect_equal(rstantools::log_lik(fit), matrix(ref, S) * rep(d$w, each = S),
                 ignore_attr = TRUE, label = fam)
    for (f in list(loo::loo, loo::waic)) {
      expect_error(f(fit), "weights multiply the log-likelihood .*rstanarm refuses",
                   label = fam)
    }
  }
  # Weights of 1, and a binomial's trials as weights, leave loo() available.
  expect_s3_class(suppressWarnings(loo::loo(update(fit, weights = NULL))), "psis_loo")
  es <- transform(datasets::esoph, n = ncases + ncontrols, prop = ncases / (ncases + ncontrols))
  set.seed(8)
  bin <- mh_glm(prop ~ unclass(agegp), data = es, family = binomial, weights = n,
                n_draws = S, chains = 1)
  expect_s3_class(suppressWarnings(loo::loo(bin)), "psis_loo")
})

test_that("new rows of a binomial model of several trials need their trials", {
  withr::local_options(morvane.warn_mixing = FALSE)
  cb <- data.frame(s = c(3, 5, 8, 2), f = c(7, 5, 2, 8), period = factor(1:4))
  set.seed(1)
  fit <- mh_glm(cbind(s, f) ~ period, data = cb, family = binomial, n_draws = 50,
                chains = 1)
  msg <- "needs the trials of the new rows: give the columns `s` and `f` of the response"
  expect_error(rstantools::posterior_predict(fit, newdata = data.frame(period = "2")), msg)
  expect_error(rstantools::log_lik(fit, newdata = data.frame(period = "2"), y = 3), msg)
  expect_error(rstantools::predictive_interval(fit, newdata = data.frame(period = "2")), msg)
  # With the columns, or the trials as weights, the counts are out of those trials.
  yrep <- rstantools::posterior_predict(fit, newdata = data.frame(period = "2", s = 1, f = 29))
  expect_gt(max(yrep), 1)
  expect_true(all(yrep <= 30))
  yrep <- rstantools::posterior_predict(fit, newdata = data.frame(period = "2"), weights = 30)
  expect_true(all(yrep <= 30) && max(yrep) > 1)
  ll <- rstantools::log_lik(fit, newdata = data.frame(period = "2"), y = 3, weights = 10)
  mu <- rstantools::posterior_epred(fit, newdata = data.frame(period = "2"))
  expect_equal(ll, dbinom(3, 10, mu, log = TRUE), ignore_attr = TRUE)
  # A 0/1 response keeps one trial per new row.
  set.seed(1)
  b01 <- mh_glm(am ~ wt, data = mtcars, family = binomial, n_draws = 20, chains = 1)
  expect_true(all(rstantools::posterior_predict(b01, newdata = data.frame(wt = 3)) <= 1))
})
