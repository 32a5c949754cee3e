# The built-in-family sampler against the plain-R reference chain, its
# storing and counting rules, the random-walk switch and its input checks.

sampler_invalid <- "Invalid compiled sampler inputs."
non_finite_start <- "Non-finite posterior at the initial coefficients."

test_that("every family matches the reference chain draw for draw, with and without the walk", {
  for (family in morvane:::family_names) {
    fx <- sampler_fixture(family)
    for (rw_scale in c(0, 0.3)) {
      label <- sprintf("%s, rw_scale %g", family, rw_scale)
      compiled <- with_seed_state(11, function() {
        run_builtin(fx, n_draws = 12, burnin = 3, thin = 2, rw_scale = rw_scale)
      })
      reference <- with_seed_state(11, function() {
        run_reference(fx, n_draws = 12, burnin = 3, thin = 2, rw_scale = rw_scale)
      })
      expect_equal(compiled$value$bs, reference$value$bs, tolerance = 1e-10, label = label)
      expect_identical(compiled$value$accept, reference$value$accept, label = label)
      expect_identical(compiled$value$rw.accept, reference$value$rw.accept, label = label)
      expect_identical(compiled$seed, reference$seed, label = label)
      # A chain that only accepts or only rejects would pin down little.
      expect_gt(compiled$value$accept, 0)
      expect_lt(compiled$value$accept, 1)
    }
  }
})

test_that("proposals with a non-finite posterior are rejected and still cost their uniform", {
  # Heavy tails (df = 0.3) and large covariates: many proposals overflow exp().
  fx <- sampler_fixture("poisson")
  fx$X[, 2] <- fx$X[, 2] * 200
  fx$R <- diag(c(3, 3, 3))
  compiled <- with_seed_state(5, function() run_builtin(fx, n_draws = 30, df = 0.3, rw_scale = 1))
  reference <- with_seed_state(5, function() run_reference(fx, n_draws = 30, df = 0.3, rw_scale = 1))
  expect_equal(compiled$value, reference$value, tolerance = 1e-10)
  expect_identical(compiled$seed, reference$seed)
  expect_true(all(is.finite(compiled$value$bs)))
})

test_that("two runs from the same seed are identical; the walk changes later t steps", {
  fx <- sampler_fixture("binomial")
  first <- with_seed_state(3, function() run_builtin(fx, rw_scale = 0.5))
  second <- with_seed_state(3, function() run_builtin(fx, rw_scale = 0.5))
  expect_identical(first, second)
  walk_off <- with_seed_state(3, function() run_builtin(fx))
  expect_false(identical(first$value$bs, walk_off$value$bs))
})

test_that("one draw with thin 5 after burn-in 3 stores the state after iteration 4", {
  fx <- sampler_fixture("poisson")
  # Eight iterations stored one by one from the same seed (walk off, so a
  # row differs from the previous one exactly when the t proposal was taken).
  every <- with_seed_state(21, function() run_builtin(fx, n_draws = 8))
  thinned <- with_seed_state(21, function() run_builtin(fx, n_draws = 1, burnin = 3, thin = 5))
  reference <- with_seed_state(21, function() {
    run_reference(fx, n_draws = 1, burnin = 3, thin = 5)
  })

  expect_identical(thinned$seed, every$seed)
  expect_identical(thinned$value$bs, every$value$bs[4, , drop = FALSE])
  states <- rbind(fx$beta_start, every$value$bs)
  moved <- rowSums(states[-1, ] != states[-9, ]) > 0
  expect_gt(sum(moved[4:8]), 0)
  expect_identical(thinned$value$accept, sum(moved[4:8]) / 5)
  expect_equal(thinned$value, reference$value, tolerance = 1e-10)
  expect_identical(thinned$seed, reference$seed)
})

test_that("with burn-in 0 and thin 1 row k is the state after iteration k", {
  fx <- sampler_fixture("gaussian")
  short <- with_seed_state(4, function() run_builtin(fx, n_draws = 3, rw_scale = 0.2))
  long <- with_seed_state(4, function() run_builtin(fx, n_draws = 6, rw_scale = 0.2))
  expect_identical(short$value$bs, long$value$bs[1:3, ])
})

test_that("rw_scale that is not finite and positive switches the walk off", {
  fx <- sampler_fixture("nb")
  walk_off <- with_seed_state(8, function() run_reference(fx, n_draws = 10, rw_scale = 0))
  for (rw_scale in list(0, -1, NA_real_, NaN, Inf, -Inf)) {
    label <- paste("rw_scale", format(rw_scale))
    compiled <- with_seed_state(8, function() run_builtin(fx, n_draws = 10, rw_scale = rw_scale))
    expect_identical(compiled$value$rw.accept, NA_real_, label = label)
    expect_equal(compiled$value, walk_off$value, tolerance = 1e-10, label = label)
    # p + 2 variates per iteration: the generator ends where the walk-off
    # reference leaves it.
    expect_identical(compiled$seed, walk_off$seed, label = label)
  }
  # Any finite positive value, however small, switches it on.
  tiny <- with_seed_state(8, function() run_builtin(fx, n_draws = 10, rw_scale = 1e-300))
  expect_false(is.na(tiny$value$rw.accept))
  expect_false(identical(tiny$seed, walk_off$seed))
})

test_that("a non-finite posterior at the start stops before any draw", {
  fx <- sampler_fixture("poisson")
  starts <- list(overflow = c(800, 0, 0), nan = c(NaN, 0, 0), na = c(NA, 0, 0),
                 inf = c(0, Inf, 0))
  for (name in names(starts)) {
    set.seed(2)
    before <- .Random.seed
    expect_error(run_builtin(fx, beta_start = starts[[name]]), non_finite_start,
                 fixed = TRUE, label = name)
    expect_identical(.Random.seed, before, label = name)
  }
})

test_that("a zero, negative or infinite scale is refused before anything is drawn", {
  # -1 would flip the sign of every term and give draws of no model.
  fx <- sampler_fixture("gaussian")
  for (scale in c(0, -1, Inf)) {
    set.seed(6)
    before <- .Random.seed
    expect_error(run_builtin(fx, n_draws = 10, scale = scale),
                 "Invalid compiled sampler inputs. `scale` must be positive and finite",
                 fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
})

test_that("a zero on the diagonal of R rejects every t proposal while the walk still moves", {
  fx <- sampler_fixture("gaussian")
  R <- fx$R
  R[2, 2] <- 0
  res <- with_seed_state(9, function() run_builtin(fx, n_draws = 20, rw_scale = 0.05, R = R))
  expect_identical(res$value$accept, 0)
  expect_gt(res$value$rw.accept, 0)
  expect_gt(nrow(unique(res$value$bs)), 1)
  expect_true(all(is.finite(res$value$bs)))
})

test_that("entries below the diagonal of R are never read", {
  fx <- sampler_fixture("binomial")
  junk <- fx$R
  junk[lower.tri(junk)] <- c(5, NaN, -Inf)
  clean <- with_seed_state(12, function() run_builtin(fx, rw_scale = 0.4))
  dirty <- with_seed_state(12, function() run_builtin(fx, rw_scale = 0.4, R = junk))
  expect_identical(dirty, clean)
})

test_that("invalid chain controls and proposal shapes are refused", {
  fx <- sampler_fixture("gaussian")
  cases <- list(
    "p = 0" = list(beta_mode = numeric(0), R = matrix(0, 0, 0), beta_start = numeric(0)),
    "n_draws = 0" = list(n_draws = 0L),
    "thin = 0" = list(thin = 0L),
    "burnin = -1" = list(burnin = -1L),
    "df = 0" = list(df = 0),
    "df < 0" = list(df = -2),
    "df = NaN" = list(df = NaN),
    "df = Inf" = list(df = Inf),
    "beta_start of length p + 1" = list(beta_start = c(fx$beta_start, 0)),
    "R of p x (p + 1)" = list(R = cbind(fx$R, 0)),
    "R of (p + 1) x p" = list(R = rbind(fx$R, 0))
  )
  defaults <- list(beta_mode = fx$beta_mode, R = fx$R, beta_start = fx$beta_start,
                   n_draws = 5L, burnin = 0L, thin = 1L, df = 4)
  call_with <- function(args) do.call(run_builtin, c(list(fx), args, scale = 1))
  for (name in names(cases)) {
    args <- modifyList(defaults, cases[[name]])
    expect_error(call_with(args), sampler_invalid, fixed = TRUE, label = name)
  }
  expect_silent(call_with(defaults))
})

test_that("a dimension mismatch is reported before an unknown family name", {
  fx <- sampler_fixture("gaussian")
  n <- nrow(fx$X)
  p <- ncol(fx$X)
  cases <- list(
    "X columns" = list(X = fx$X[, -1]),
    "S rows" = list(S = fx$S[-1, ]),
    "S columns" = list(S = fx$S[, -1]),
    "y length" = list(y = fx$y[-1]),
    "weights length" = list(weights = c(fx$weights, 1)),
    "offset length" = list(offset = fx$offset[-1])
  )
  call_with <- function(args, family) {
    do.call(run_builtin, c(list(fx), args, family = family, scale = 1, n_draws = 5L))
  }
  defaults <- fx[c("X", "S", "y", "weights", "offset")]
  for (name in names(cases)) {
    args <- modifyList(defaults, cases[[name]])
    for (family in c("gaussian", "Gaussian")) {
      expect_error(call_with(args, family), sampler_invalid, fixed = TRUE,
                   label = paste(name, family))
    }
  }
  for (family in c("Gaussian", "gauss", " poisson", "negbin", "")) {
    expect_error(call_with(defaults, family), "Unsupported sampling likelihood.", fixed = TRUE,
                 label = family)
  }
})

test_that("the caller's arguments are unchanged after a run that accepts", {
  fx <- sampler_fixture("poisson")
  beta_start <- c(a = 0.5, b = -0.4, c = 0.4)
  deep_copy <- function(x) unserialize(serialize(x, NULL))
  before <- deep_copy(list(fx = fx, beta_start = beta_start))
  set.seed(14)
  res <- run_builtin(fx, n_draws = 30, rw_scale = 0.3, beta_start = beta_start)
  expect_gt(res$accept + res$rw.accept, 0)
  expect_identical(list(fx = fx, beta_start = beta_start), before)
})

test_that("the result keeps its shape for a single coefficient and a single draw", {
  fx <- sampler_fixture("gaussian", p = 1)
  set.seed(15)
  res <- run_builtin(fx, n_draws = 1, beta_start = c(b = 0.2))
  expect_named(res, c("bs", "accept", "rw.accept"))
  expect_identical(dim(res$bs), c(1L, 1L))
  expect_null(dimnames(res$bs))
  expect_type(res$bs, "double")
  expect_type(res$accept, "double")
  expect_length(res$accept, 1)
  expect_identical(res$rw.accept, NA_real_)

  set.seed(15)
  res <- run_builtin(fx, n_draws = 4, rw_scale = 0.1)
  expect_identical(dim(res$bs), c(4L, 1L))
  expect_type(res$rw.accept, "double")
  expect_length(res$rw.accept, 1)
})
