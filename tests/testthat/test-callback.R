# The sampler whose log-likelihood is an R function: agreement with the
# built-in sampler and the reference chain, the random-number stream around
# the function's own draws, what the function receives, how its values are
# converted, and how its errors reach the caller.

family_invalid <- "Invalid compiled family sampler inputs."

callback_fixture <- function() {
  fx <- sampler_fixture("poisson")
  fx$loglik <- function(b) {
    e <- drop(fx$X %*% b) + fx$offset
    sum(fx$weights * (fx$y * e - exp(e)))
  }
  fx
}

run_callback <- function(fx, loglik_fn = fx$loglik, n_draws = 15, burnin = 0, thin = 1,
                         df = 4, rw_scale = 0, beta_start = fx$beta_start, scale = 1,
                         S = fx$S) {
  callback_routine(c(list(S = S, beta_mode = fx$beta_mode, R = fx$R, beta_start = beta_start,
                          scale = scale, loglik_fn = loglik_fn),
                     chain_controls(n_draws, burnin, thin, df, rw_scale)))
}

run_callback_reference <- function(fx, loglik_fn = fx$loglik, n_draws = 15, burnin = 0,
                                   thin = 1, df = 4, rw_scale = 0,
                                   beta_start = fx$beta_start) {
  lp <- reference_callback_log_posterior(fx$S, 1, loglik_fn)
  reference_chain(lp, fx$beta_mode, fx$R, beta_start, n_draws, burnin, thin, df, rw_scale)
}

test_that("an R poisson log-likelihood gives the built-in sampler's draws", {
  fx <- callback_fixture()
  for (rw_scale in c(0, 0.3)) {
    callback <- with_seed_state(17, function() {
      run_callback(fx, n_draws = 12, burnin = 3, thin = 2, rw_scale = rw_scale)
    })
    builtin <- with_seed_state(17, function() {
      run_builtin(fx, n_draws = 12, burnin = 3, thin = 2, rw_scale = rw_scale)
    })
    expect_equal(callback$value$bs, builtin$value$bs, tolerance = 1e-10)
    expect_identical(callback$value[-1], builtin$value[-1])
    expect_identical(callback$seed, builtin$seed)
  }
})

test_that("a callback's own draws continue the sampler's stream", {
  fx <- callback_fixture()
  drawn <- numeric(0)
  drawing <- function(b) {
    drawn <<- c(drawn, runif(1))
    fx$loglik(b)
  }
  for (rw_scale in c(0, 0.3)) {
    drawn <- numeric(0)
    compiled <- with_seed_state(23, function() run_callback(fx, drawing, rw_scale = rw_scale))
    compiled_drawn <- drawn
    drawn <- numeric(0)
    reference <- with_seed_state(23, function() {
      run_callback_reference(fx, drawing, rw_scale = rw_scale)
    })
    expect_equal(compiled$value, reference$value, tolerance = 1e-10)
    expect_identical(compiled_drawn, drawn)
    expect_identical(compiled$seed, reference$seed)
    # A stale generator state would make the callback replay values.
    expect_identical(anyDuplicated(compiled_drawn), 0L)

    quiet <- with_seed_state(23, function() run_callback(fx, rw_scale = rw_scale))
    expect_false(identical(compiled$value$bs, quiet$value$bs))
    expect_identical(with_seed_state(23, function() run_callback(fx, rw_scale = rw_scale)),
                     quiet)
  }
})

test_that("draws made by compiled code inside the callback are not replayed", {
  # A sampler called from the callback opens an RNG scope inside the outer
  # one and draws from the same generator; the outer chain must continue
  # after those draws, not replay them.
  fx <- callback_fixture()
  one <- matrix(1, 1, 1)
  single <- list(S = matrix(0, 1, 1), beta_mode = 0, R = one, beta_start = 0, scale = 1)
  controls <- chain_controls(n_draws = 1L, rw_scale = 0)
  nested <- list(
    builtin = function() {
      builtin_routine(c(single, controls, list(X = one, y = 0, weights = 1, offset = 0,
                                               family = "gaussian", theta = 1)))$bs[1, 1]
    },
    callback = function() {
      callback_routine(c(single, controls, list(loglik_fn = function(b) -b * b / 2)))$bs[1, 1]
    }
  )
  # Either inner run makes one normal, one chi-square and one uniform draw.
  same_variates <- function() c(rnorm(1), rchisq(1, 4), runif(1))
  for (kind in names(nested)) {
    inner <- nested[[kind]]
    compiled <- with_seed_state(29, function() {
      run_callback(fx, function(b) { inner(); fx$loglik(b) }, rw_scale = 0.3)
    })
    reference <- with_seed_state(29, function() {
      run_callback_reference(fx, function(b) { same_variates(); fx$loglik(b) }, rw_scale = 0.3)
    })
    expect_equal(compiled$value$bs, reference$value$bs, tolerance = 1e-10, label = kind)
    expect_identical(compiled$value[-1], reference$value[-1], label = kind)
    expect_identical(compiled$seed, reference$seed, label = kind)
  }
})

test_that("the callback is called once at the start and once per proposal", {
  fx <- callback_fixture()
  calls <- 0
  counting <- function(b) {
    calls <<- calls + 1
    fx$loglik(b)
  }
  for (case in list(list(rw_scale = 0.3, expected = 11), list(rw_scale = 0, expected = 6))) {
    calls <- 0
    set.seed(1)
    run_callback(fx, counting, n_draws = 3, burnin = 2, thin = 1, rw_scale = case$rw_scale)
    expect_identical(calls, case$expected)
  }
})

test_that("vectors the callback keeps stay as they were given", {
  # A trace of visited points, a cache in an environment, a memoised closure:
  # each holds on to its argument. What it holds must never change, although
  # the sampler reuses its buffers.
  fx <- callback_fixture()
  keepers <- list(
    "list in an environment" = function(store, b) {
      store$kept[[length(store$kept) + 1]] <- b
    },
    "binding in an environment" = function(store, b) {
      assign(sprintf("b%03d", length(ls(store))), b, envir = store)
    },
    "closure" = function(store, b) {
      store$kept[[length(store$kept) + 1]] <- local({
        value <- b
        function() value
      })
    }
  )
  contents <- function(store) {
    if (exists("kept", envir = store, inherits = FALSE)) {
      lapply(store$kept, function(k) if (is.function(k)) k() else k)
    } else {
      unname(mget(sort(ls(store)), envir = store))
    }
  }
  start <- c(a = 0.5, b = -0.4, c = 0.4)
  for (name in names(keepers)) {
    keep <- keepers[[name]]
    runs <- list(compiled = run_callback, reference = run_callback_reference)
    seen <- list()
    for (run in names(runs)) {
      store <- new.env()
      keeping <- function(b) {
        keep(store, b)
        fx$loglik(b)
      }
      set.seed(2)
      res <- runs[[run]](fx, keeping, n_draws = 6, rw_scale = 0.3, beta_start = start)
      seen[[run]] <- contents(store)
    }
    expect_gt(res$accept + res$rw.accept, 0)
    expect_length(seen$compiled, 13)
    # The first call sees the start itself, names included; later calls a
    # plain vector.
    expect_identical(seen$compiled[[1]], start, label = name)
    expect_true(all(vapply(seen$compiled[-1], function(b) is.null(attributes(b)), logical(1))))
    expect_equal(seen$compiled, seen$reference, tolerance = 1e-12, label = name)
    expect_gt(length(unique(seen$compiled[-1])), 6)
  }
  # The chain state is a copy: the caller's start is never written to.
  expect_identical(start, c(a = 0.5, b = -0.4, c = 0.4))
})

test_that("the vector is handed over without a copy while nothing keeps it", {
  fx <- callback_fixture()
  addresses <- character()
  looking <- function(b) {
    addresses[[length(addresses) + 1]] <<- format(.Internal(address(b)))
    fx$loglik(b)
  }
  set.seed(2)
  res <- run_callback(fx, looking, n_draws = 6, rw_scale = 0.3)
  expect_gt(res$accept + res$rw.accept, 0)
  expect_length(addresses, 13)
  # The start, then one proposal buffer for the whole run.
  expect_length(unique(addresses[-1]), 1)
  expect_false(addresses[[1]] == addresses[[2]])
  # A function that keeps every argument gets a new vector every time.
  kept <- list()
  addresses <- character()
  keeping <- function(b) {
    kept[[length(kept) + 1]] <<- b
    looking(b)
  }
  set.seed(2)
  run_callback(fx, keeping, n_draws = 6, rw_scale = 0.3)
  expect_length(unique(addresses), 13)
})

test_that("a non-finite value at the start stops before any draw", {
  fx <- callback_fixture()
  for (value in list(NA, NA_integer_, NA_real_, NaN, Inf, -Inf)) {
    label <- paste("start value", format(value))
    set.seed(3)
    before <- .Random.seed
    expect_error(run_callback(fx, function(b) value),
                 "Non-finite posterior at the initial coefficients.", fixed = TRUE,
                 label = label)
    expect_identical(.Random.seed, before, label = label)
  }
})

test_that("proposals with a non-finite value are rejected and the run completes", {
  fx <- callback_fixture()
  limit <- fx$beta_mode[1]
  start <- fx$beta_mode - 0.1
  for (value in list(NA, NaN, Inf)) {
    partial <- function(b) if (b[1] > limit) value else fx$loglik(b)
    compiled <- with_seed_state(4, function() {
      run_callback(fx, partial, n_draws = 30, rw_scale = 0.3, beta_start = start)
    })
    reference <- with_seed_state(4, function() {
      run_callback_reference(fx, partial, n_draws = 30, rw_scale = 0.3, beta_start = start)
    })
    expect_true(all(compiled$value$bs[, 1] <= limit))
    expect_gt(compiled$value$accept, 0)
    expect_equal(compiled$value, reference$value, tolerance = 1e-10)
    expect_identical(compiled$seed, reference$seed)
  }
})

test_that("logical and integer values are taken as numbers", {
  fx <- callback_fixture()
  split <- fx$beta_mode[1]
  as_double <- with_seed_state(5, function() {
    run_callback(fx, function(b) if (b[1] > split) 3 else 1, n_draws = 30)
  })
  as_other <- with_seed_state(5, function() {
    run_callback(fx, function(b) if (b[1] > split) 3L else TRUE, n_draws = 30)
  })
  expect_identical(as_other, as_double)
  # The values matter: with the two levels swapped the chain goes elsewhere.
  swapped <- with_seed_state(5, function() {
    run_callback(fx, function(b) if (b[1] > split) 1 else 3, n_draws = 30)
  })
  expect_false(identical(swapped$value$bs, as_double$value$bs))
})

test_that("a value that is not a single number ends the run with the conversion error", {
  fx <- callback_fixture()
  cases <- list(
    list(value = c(1, 2), message = "Expecting a single value: [extent=2]."),
    list(value = NULL, message = "Expecting a single value: [extent=0]."),
    list(value = "1", message = "Not compatible with requested type: [type=character; target=double]."),
    list(value = list(1), message = "Not compatible with requested type: [type=list; target=double].")
  )
  for (case in cases) {
    # At the start, and at a later proposal.
    expect_error(run_callback(fx, function(b) case$value), case$message, fixed = TRUE)
    calls <- 0
    late <- function(b) {
      calls <<- calls + 1
      if (calls == 6) case$value else fx$loglik(b)
    }
    expect_error(run_callback(fx, late, rw_scale = 0.3), case$message, fixed = TRUE)
    expect_identical(calls, 6)
  }
  # The session carries on normally.
  expect_silent(run_callback(fx, n_draws = 3))
})

test_that("an R condition raised while converting the value ends the run cleanly", {
  # A caller that turns warnings into errors or catches them makes that
  # warning leave the sampler, and so does R's error on a long vector. Each
  # must reach the caller as R raised it, and leave the generator state
  # written back, as any other callback error. A complex value is refused
  # outright: its imaginary part would be dropped.
  fx <- callback_fixture()
  cases <- list(
    "complex" = list(
      run = function() {
        tryCatch(run_callback(fx, function(b) complex(real = fx$loglik(b), imaginary = 1)),
                 error = function(e) e)
      },
      class = "Rcpp::not_compatible",
      message = "Not compatible with requested type: [type=complex; target=double]."),
    "long vector" = list(
      run = function() tryCatch(run_callback(fx, function(b) seq_len(2^31)),
                                error = function(e) e),
      class = "simpleError", message = "^long vectors not supported yet")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(6)
    before <- .Random.seed
    caught <- case$run()
    expect_s3_class(caught, case$class)
    expect_match(conditionMessage(caught), case$message, fixed = !startsWith(case$message, "^"),
                 label = name)
    # The start was evaluated; nothing was drawn yet, and R's scope of the
    # generator was left: the next runs continue from the seed as usual.
    expect_identical(.Random.seed, before, label = name)
    builtin <- with_seed_state(7, function() run_builtin(fx, n_draws = 5, rw_scale = 0.3))
    reference <- with_seed_state(7, function() run_reference(fx, n_draws = 5, rw_scale = 0.3))
    expect_equal(builtin$value, reference$value, tolerance = 1e-10, label = name)
    expect_identical(builtin$seed, reference$seed, label = name)
  }
})

test_that("an R error in the callback reaches the caller as it was raised", {
  fx <- callback_fixture()
  raised <- structure(class = c("morvane_test_failure", "error", "condition"),
                      list(message = "the test log-likelihood failed",
                           call = quote(test_loglik(beta))))
  for (k in c(1, 2, 3, 5, 8, 13, 21)) {
    calls <- 0
    failing <- function(b) {
      calls <<- calls + 1
      if (calls == k) stop(raised)
      fx$loglik(b)
    }
    caught <- tryCatch(run_callback(fx, failing, rw_scale = 0.3), error = function(e) e)
    expect_s3_class(caught, "morvane_test_failure")
    expect_false(inherits(caught, "C++Error"))
    expect_identical(conditionMessage(caught), "the test log-likelihood failed")
    expect_identical(conditionCall(caught), quote(test_loglik(beta)))
    expect_identical(calls, k)
  }
  # An ordinary stop() keeps its message and call too.
  caught <- tryCatch(run_callback(fx, function(b) stop("plain failure")),
                     error = function(e) e)
  expect_identical(conditionMessage(caught), "plain failure")
  expect_false(inherits(caught, "C++Error"))
  expect_silent(run_callback(fx, n_draws = 3))
})

test_that("a scale that is not finite and positive or a misshapen S is refused", {
  fx <- callback_fixture()
  p <- length(fx$beta_mode)
  cases <- list(
    "scale = 0" = list(scale = 0),
    "scale < 0" = list(scale = -1),
    "scale = NaN" = list(scale = NaN),
    "scale = NA" = list(scale = NA_real_),
    "scale = Inf" = list(scale = Inf),
    "S of (p + 1) x (p + 1)" = list(S = diag(p + 1)),
    "S of p x (p + 1)" = list(S = matrix(0, p, p + 1)),
    "S of (p + 1) x p" = list(S = matrix(0, p + 1, p))
  )
  for (name in names(cases)) {
    args <- modifyList(list(fx = fx, n_draws = 3), cases[[name]])
    expect_error(do.call(run_callback, args), family_invalid, fixed = TRUE, label = name)
  }
  # The shared chain checks come first and keep their own message.
  for (case in list(list(n_draws = 0), list(df = 0))) {
    args <- modifyList(list(fx = fx, scale = 0), case)
    expect_error(do.call(run_callback, args), "Invalid compiled sampler inputs.", fixed = TRUE)
  }
})

test_that("a callback that restores .Random.seed leaves the sampler's stream untouched", {
  # The usual way to keep a function's draws from disturbing its caller:
  # save .Random.seed, draw, put the saved state back.
  fx <- callback_fixture()
  preserving <- function(b) {
    saved <- get(".Random.seed", envir = globalenv())
    runif(3)
    assign(".Random.seed", saved, envir = globalenv())
    fx$loglik(b)
  }
  with_restore <- with_seed_state(31, function() run_callback(fx, preserving, rw_scale = 0.3))
  quiet <- with_seed_state(31, function() run_callback(fx, rw_scale = 0.3))
  expect_identical(with_restore, quiet)
})
