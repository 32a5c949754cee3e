# Chains run in segments: every segment continues exactly where the last one
# stopped, so the draws, acceptance rates and the generator state afterwards
# are those of one uninterrupted call of the compiled sampler.

m <- fe_poisson_model()

# Fixes the segment lengths (NULL: the adaptive ones) and returns the
# options to restore.
set_segments <- function(len) options(morvane.segment_iterations = len)

# The front end, the same model through the compiled routine, and the
# generator state each leaves.
segment_cases <- list(
  list(kind = "builtin", burnin = 0, thin = 1, rw = 0),
  list(kind = "builtin", burnin = 17, thin = 3, rw = 0.25),
  list(kind = "builtin", burnin = 30, thin = 1, rw = 0.25),
  list(kind = "callback", burnin = 11, thin = 2, rw = 0),
  list(kind = "callback", burnin = 0, thin = 4, rw = 0.3)
)

run_case <- function(case, n_draws, front) {
  ll <- function(b) {
    eta <- drop(m$X %*% b) + m$offset
    sum(m$weights * (m$y * eta - exp(eta)))
  }
  start <- m$mode + 0.05
  if (front) {
    if (case$kind == "builtin") {
      mh_sample(m$X, m$y, "poisson", m$mode, m$V, S = m$S, weights = m$weights,
                offset = m$offset, start = start, n_draws = n_draws, burnin = case$burnin,
                thin = case$thin, rw_scale = case$rw, chains = 1L, df = 10)
    } else {
      mh_sample_loglik(ll, mode = m$mode, V = m$V, S = m$S, start = start, n_draws = n_draws,
                       burnin = case$burnin, thin = case$thin, rw_scale = case$rw,
                       chains = 1L, df = 10)
    }
  } else if (case$kind == "builtin") {
    morvane:::sampling_mh_cpp(unname(m$X), m$S, unname(m$mode), chol(m$V), unname(start),
                              m$y, m$weights, m$offset, "poisson", 1, 1, as.integer(n_draws),
                              as.integer(case$burnin), as.integer(case$thin), 10, case$rw)
  } else {
    morvane:::sampling_mh_family_cpp(m$S, unname(m$mode), chol(m$V), unname(start), 1,
                                     as.integer(n_draws), as.integer(case$burnin),
                                     as.integer(case$thin), 10, case$rw, ll)
  }
}

test_that("segmented runs equal one uninterrupted call: draws, rates and stream", {
  old <- set_segments(NULL)
  on.exit(options(old))
  for (len in c(1, 7, 64)) {
    set_segments(len)
    for (case in segment_cases) {
      label <- sprintf("%s, burn-in %d, thin %d, rw %g, segments of %d", case$kind,
                       case$burnin, case$thin, case$rw, len)
      front <- with_seed_state(21, function() run_case(case, 40, TRUE))
      routine <- with_seed_state(21, function() run_case(case, 40, FALSE))
      expect_identical(unname(front$value$draws), routine$value$bs, label = label)
      expect_identical(front$value$accept, routine$value$accept, label = label)
      expect_identical(front$value$rw_accept, routine$value$rw.accept, label = label)
      expect_identical(front$seed, routine$seed, label = label)
    }
  }
})

test_that("the adaptive segment lengths give the same run as a single call", {
  # Long enough for several segments of growing length.
  case <- segment_cases[[2]]
  front <- with_seed_state(22, function() run_case(case, 3000, TRUE))
  routine <- with_seed_state(22, function() run_case(case, 3000, FALSE))
  expect_identical(unname(front$value$draws), routine$value$bs)
  expect_identical(front$value$accept, routine$value$accept)
  expect_identical(front$seed, routine$seed)
})

# Each call of the built-in sampler rebuilds the walk's kept predictor at
# its start, and a run every 256 iterations: the scheduled segments of such
# runs are whole multiples of 256 so that the two coincide. Fixed lengths
# (the tests') and the other runs keep their own.
test_that("the built-in walk's scheduled segments are whole multiples of 256 iterations", {
  old <- set_segments(NULL)
  on.exit(options(old))
  lengths_of <- function(kind, rw) {
    s <- morvane:::new_schedule(list(model = list(kind = kind), rw_scale = rw), 3L)
    first <- morvane:::segment_length(s, 1L)
    morvane:::record_timing(s, first, 0.013)
    c(first, morvane:::segment_length(s, 2L), morvane:::segment_length(s, 1L))
  }
  walk <- lengths_of("builtin", 0.25)
  expect_identical(walk %% 256, c(0, 0, 0))
  expect_identical(walk[1], walk[3])
  expect_gt(walk[2], walk[1])
  expect_identical(lengths_of("builtin", 0)[1], 100)
  expect_identical(lengths_of("callback", 0.3)[1], 10)
  set_segments(7)
  expect_identical(lengths_of("builtin", 0.25), c(7, 7, 7))
})

test_that("a log-likelihood that draws random numbers gives the routine's draws", {
  # The start is evaluated once, by the routine; in later segments the extra
  # evaluation at the segment's start puts the stream back.
  noisy <- function(b) {
    runif(1)
    -sum(b^2)
  }
  old <- set_segments(NULL)
  on.exit(options(old))
  for (len in list(NULL, 5)) {
    set_segments(len)
    front <- with_seed_state(3, function() {
      mh_sample_loglik(noisy, mode = c(a = 0, b = 0), V = diag(2), n_draws = 60, burnin = 10,
                       thin = 2, rw_scale = 0.25, chains = 1L, df = 10)
    })
    routine <- with_seed_state(3, function() {
      morvane:::sampling_mh_family_cpp(matrix(0, 2, 2), c(0, 0), diag(2), c(0, 0), 1, 60L,
                                       10L, 2L, 10, 0.25, noisy)
    })
    expect_identical(unname(front$value$draws), routine$value$bs)
    expect_identical(front$value$accept, routine$value$accept)
    expect_identical(front$seed, routine$seed)
  }
})

test_that("every form of `loglik` gives the routine's draws in segments", {
  old <- set_segments(9)
  on.exit(options(old))
  target <- function(b) -sum((b - 1)^2)
  forms <- list(
    other_name = list(function(theta) -sum((theta - 1)^2), list()),
    dots_only = list(function(...) -sum((..1 - 1)^2), list()),
    with_data = list(function(b, centre) -sum((b - centre)^2), list(centre = 1)),
    one_line_body = list(function(b) if (b[1] > 50) NA else -sum((b - 1)^2), list())
  )
  for (nm in names(forms)) {
    f <- forms[[nm]]
    front <- with_seed_state(8, function() {
      do.call(mh_sample_loglik, c(list(f[[1]], mode = c(0, 0), V = diag(2), n_draws = 30,
                                       burnin = 4, rw_scale = 0.25, chains = 1L, df = 10),
                                  f[[2]]))
    })
    routine <- with_seed_state(8, function() {
      morvane:::sampling_mh_family_cpp(matrix(0, 2, 2), c(0, 0), diag(2), c(0, 0), 1, 30L,
                                       4L, 1L, 10, 0.25, target)
    })
    expect_identical(unname(front$value$draws), routine$value$bs, label = nm)
    expect_identical(front$seed, routine$seed, label = nm)
  }
})

test_that("`loglik` is called once per proposal plus once at the start, not at restarts", {
  old <- set_segments(10)
  on.exit(options(old))
  calls <- 0
  ll <- function(b) {
    calls <<- calls + 1
    -sum(b^2)
  }
  mh_sample_loglik(ll, mode = c(0, 0), V = diag(2), n_draws = 25, burnin = 5, rw_scale = 0.2,
                   chains = 1L, df = 10)
  # 30 iterations in 3 segments; the later segments take over the value of
  # the state they start from.
  expect_identical(calls, 2 * 30 + 1)
})

test_that("starts are checked by the routine and reported per chain", {
  cases <- list(
    list(quote(mh_sample(m$X, m$y, "poisson", m$mode, m$V, start = c(800, 0, 0),
                         chains = 1L, df = 10, rw_scale = 0)),
         "^The log posterior is not finite at `start`; choose starting coefficients"),
    list(quote(mh_sample(m$X, m$y, "poisson", m$mode, m$V, chains = 2,
                         start = rbind(m$mode, c(800, 0, 0)), df = 10, rw_scale = 0)),
         "^The log posterior is not finite at `start` \\(chain 2\\); choose"),
    list(quote(mh_sample_loglik(function(b) NaN, mode = m$mode, V = m$V,
                                chains = 1L, df = 10, rw_scale = 0)),
         "^`loglik` is not finite at `start` \\(it returned NaN\\)\\.$"),
    list(quote(mh_sample_loglik(function(b) if (b[1] > 1) -Inf else 0, mode = m$mode, V = m$V,
                                chains = 2, start = rbind(m$mode, m$mode + 2),
                                df = 10, rw_scale = 0)),
         "^`loglik` is not finite at `start` \\(chain 2\\) \\(it returned -Inf\\)\\.$"),
    list(quote(mh_sample_loglik(function(b) "x", mode = m$mode, V = m$V,
                                chains = 1L, df = 10, rw_scale = 0)),
         "^`loglik` must return a single number; at `start` it returned a character"),
    list(quote(mh_sample_loglik(function(b) 0, mode = m$mode, V = m$V, S = diag(3) * 1e308,
                                start = m$mode + 1e10, chains = 1L, df = 10, rw_scale = 0)),
         "^The log posterior is not finite at `start`: `loglik` gave a finite value"),
    list(quote(mh_glm(y ~ x, data = data.frame(y = m$y, x = m$X[, 2]), family = poisson(),
                      start = c(800, 0), chains = 1L, n_draws = 5, df = 10, rw_scale = 0)),
         "^The log posterior is not finite at `start`; choose starting coefficients")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "morvane_start_error",
                        label = deparse(case[[1]])[1])
  }
})

test_that("another module error of a chain's first segment is passed on as it is", {
  # The start is told from other failures by its log posterior, not by the
  # words of the error: a refused input with a finite start stays that error.
  model <- list(kind = "builtin", X = m$X, S = m$S, y = m$y, weights = m$weights,
                offset = m$offset, family = "poisson", scale = 1, theta = NULL)
  ctl <- list(df = 10, rw_scale = 0, chains = 1L, thin = 1L, burnin = 0L, n_draws = 5L)
  def <- morvane:::chain_definition(model, m$mode, chol(m$V), ctl)
  ch <- morvane:::new_chain_run(1L, unname(m$mode), NULL, def)
  expect_identical(dim(morvane:::call_sampler(def, ch, 0, 5, 1L)$bs), c(5L, 3L))
  expect_error(morvane:::call_sampler(utils::modifyList(def, list(df = -1)), ch, 0, 5, 1L),
               "Invalid compiled sampler inputs.", fixed = TRUE, class = "Rcpp::exception")
  ch$state <- c(800, 0, 0)
  expect_error(morvane:::call_sampler(def, ch, 0, 5, 1L), class = "morvane_start_error")
})

test_that("progress can be forced on or off and is checked", {
  old <- set_segments(50)
  on.exit(options(old))
  out <- capture.output(
    res <- mh_sample(m$X, m$y, "poisson", m$mode, m$V, n_draws = 200, progress = TRUE,
                     chains = 1L, df = 10, rw_scale = 0),
    type = "message")
  expect_match(out, "100%", all = FALSE)
  expect_identical(nrow(res$draws), 200L)
  expect_length(capture.output(quiet <- mh_sample(m$X, m$y, "poisson", m$mode, m$V,
                                                  n_draws = 200, progress = FALSE,
                                                  chains = 1L, df = 10, rw_scale = 0),
                               type = "message"), 0)
  expect_error(mh_sample(m$X, m$y, "poisson", m$mode, m$V, progress = NA,
                         chains = 1L, df = 10, rw_scale = 0),
               "`progress` must be TRUE, FALSE or NULL")
})

test_that("setTimeLimit() reaches the caller as R's ordinary error", {
  # The built-in sampler meets the limit at its interrupt poll; the callback
  # sampler there or in the R code of `loglik`.
  runs <- list(
    builtin = function() {
      mh_sample(m$X, m$y, "poisson", m$mode, m$V, n_draws = 1e8, progress = FALSE,
                chains = 1L, df = 10, rw_scale = 0)
    },
    callback = function() {
      mh_sample_loglik(function(b) -sum(b^2), mode = m$mode, V = m$V, n_draws = 1e8, chains = 2,
                       progress = FALSE, df = 10, rw_scale = 0)
    })
  for (nm in names(runs)) {
    f <- function() {
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      on.exit(setTimeLimit())
      runs[[nm]]()
    }
    out <- tryCatch(f(), error = function(e) conditionMessage(e),
                    interrupt = function(cnd) "interrupt")
    expect_identical(out, "reached elapsed time limit", label = nm)
  }
})

test_that("more cores than the machine has gives a warning", {
  cores <- parallel::detectCores()
  skip_if(is.na(cores))
  expect_warning(mh_sample(m$X, m$y, "poisson", m$mode, m$V, n_draws = 5, chains = 2,
                           cores = cores + 1, df = 10, rw_scale = 0),
                 "`cores` is .* but this machine has")
})
