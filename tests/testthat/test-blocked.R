# The blocked sampler: t proposals of several iterations evaluated in one
# pass, passes shared out over threads. None of that may change a run.

# A fixture with n rows, zero-weight rows whose y and offset are NaN, and a
# given spread of the t proposal. A pass runs on several threads once it
# holds 65,536 linear predictors (n x the vectors in it) in several blocks:
# 2,500 rows do for batches of 27 or more t proposals, 70,000 for
# single-vector passes.
blocked_fixture <- function(family, n = 2500, p = 4, widen = 1, seed = 11) {
  fx <- sampler_fixture(family, n = n, p = p, seed = seed)
  fx$weights[c(2, 7)] <- 0
  fx$y[2] <- NaN
  fx$offset[7] <- NaN
  fx$R <- fx$R * widen
  fx
}

# Every way to split the work: one proposal at a time, batches that do and
# do not divide the run, more threads than cores, a batch larger than it.
# The batch also sets the rows per block (16,384 / batch, at least 512), so
# these split the rows differently too.
splits <- list(c(threads = 1, batch = 1), c(threads = 1, batch = 7),
               c(threads = 2, batch = 32), c(threads = 2, batch = 1),
               c(threads = 3, batch = 1024), c(threads = 8, batch = 7),
               c(threads = 8, batch = 32), c(threads = 3, batch = 1))

runs_of <- function(fx, controls) {
  lapply(splits, function(s) {
    with_seed_state(7, function() {
      do.call(run_blocked, c(list(fx, threads = s[["threads"]], batch = s[["batch"]]),
                             controls))
    })
  })
}

# The blocked sums round once and the reference's at every addition: the
# same decisions, the draws equal to rounding.
expect_same_chain <- function(blocked, reference, info = NULL) {
  expect_identical(blocked$seed, reference$seed, info = info)
  expect_identical(blocked$value$accept, reference$value$accept, info = info)
  expect_identical(blocked$value$rw.accept, reference$value$rw.accept, info = info)
  expect_equal(blocked$value$bs, reference$value$bs, tolerance = 1e-8, info = info)
}

test_that("a blocked run does not depend on the batch size, the thread count or the row order", {
  cases <- expand.grid(family = morvane:::family_names, rw_scale = c(0, 0.4),
                       stringsAsFactors = FALSE)
  controls <- list(list(n_draws = 30L, burnin = 0L, thin = 1L),
                   list(n_draws = 7L, burnin = 13L, thin = 3L))
  for (i in seq_len(nrow(cases))) {
    fx <- blocked_fixture(cases$family[i])
    # The same observations in another order: the same terms, summed in
    # other blocks and by other threads.
    shuffled <- fx
    order <- sample.int(nrow(fx$X))
    shuffled$X <- fx$X[order, , drop = FALSE]
    for (v in c("y", "weights", "offset")) shuffled[[v]] <- fx[[v]][order]
    for (ctl in controls) {
      ctl$rw_scale <- cases$rw_scale[i]
      info <- paste(cases$family[i], "rw", ctl$rw_scale, "thin", ctl$thin)
      runs <- runs_of(fx, ctl)
      for (r in runs[-1]) expect_identical(r, runs[[1]], info = info)
      other_order <- with_seed_state(7, function() {
        do.call(run_blocked, c(list(shuffled, threads = 2L, batch = 7L), ctl))
      })
      expect_identical(other_order, runs[[1]], info = info)
      one_at_a_time <- with_seed_state(7, function() do.call(run_builtin, c(list(fx), ctl)))
      expect_same_chain(runs[[1]], one_at_a_time, info = info)
      # The chain must both accept and reject, or equal runs would prove
      # little; the 30-draw runs do for every family.
      if (ctl$thin == 1L) {
        expect_gt(runs[[1]]$value$accept, 0)
        expect_lt(runs[[1]]$value$accept, 1)
      }
    }
  }
})

test_that("blocked runs follow the one-at-a-time routine for hundreds of draws", {
  for (family in morvane:::family_names) {
    fx <- blocked_fixture(family, n = 300)
    ctl <- list(n_draws = 320L, burnin = 0L, thin = 1L, rw_scale = 0.4)
    blocked <- with_seed_state(12, function() {
      do.call(run_blocked, c(list(fx, threads = 2L, batch = 32L), ctl))
    })
    reference <- with_seed_state(12, function() do.call(run_builtin, c(list(fx), ctl)))
    expect_same_chain(blocked, reference, info = family)
  }
})

test_that("blocked runs follow the reference chain draw by draw", {
  for (family in c("poisson", "binomial")) {
    fx <- blocked_fixture(family, n = 40)
    ours <- with_seed_state(21, function() {
      run_blocked(fx, threads = 2L, batch = 6L, n_draws = 15L, burnin = 4L, thin = 2L,
                  rw_scale = 0.5)
    })
    theirs <- with_seed_state(21, function() {
      run_reference(fx, n_draws = 15, burnin = 4, thin = 2, rw_scale = 0.5)
    })
    expect_equal(ours$value$bs, theirs$value$bs, tolerance = 1e-10, info = family)
    expect_identical(ours$value$accept, theirs$value$accept, info = family)
    expect_identical(ours$value$rw.accept, theirs$value$rw.accept, info = family)
    expect_identical(ours$seed, theirs$seed, info = family)
  }
})

test_that("blocked log posteriors are within 1e-12 of the one-vector evaluator's", {
  for (family in morvane:::family_names) {
    fx <- blocked_fixture(family, n = 3000, p = 4)
    set.seed(5)
    B <- fx$beta_mode + fx$R %*% matrix(rnorm(4 * 40, sd = 2), 4)
    B[, 40] <- c(800, 0, 0, 0)  # overflows the poisson, gamma and nb means
    got <- morvane:::sampling_log_posterior_batch_cpp(fx$X, fx$S, B, fx$y, fx$weights,
                                                      fx$offset, family, fx$scale, fx$theta,
                                                      2L)
    one <- apply(B, 2, function(b) {
      morvane:::penalised_log_posterior(fx$X, fx$S, b, fx$y, fx$weights, fx$offset, family,
                                        fx$scale, fx$theta)$value
    })
    expect_identical(is.finite(got), is.finite(one), info = family)
    ok <- is.finite(one)
    expect_true(sum(ok) >= 39, info = family)
    expect_lt(max(abs(got[ok] - one[ok]) / abs(one[ok])), 1e-12)
  }
})

# The walk's kept predictors: one script of the protocol (a rebuild, a batch
# of t proposals and walk steps, t proposals and walks taken or not), its
# log-likelihoods against the one-vector evaluator's at the vectors the
# script stands for, and the same exact sums when the rows are cut into
# parts that each keep their own predictors.
test_that("the kept-predictor protocol gives the reference values on any cut of the rows", {
  K <- 8L
  take_t <- c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE)
  take_walk <- c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE)
  for (family in morvane:::family_names) {
    fx <- blocked_fixture(family, n = 3000, p = 4)
    set.seed(6)
    thetas <- fx$beta_mode + fx$R %*% matrix(rnorm(4 * K, sd = 1.5), 4)
    thetas[, 3] <- c(800, 0, 0, 0)  # a t proposal that overflows the means (not taken)
    steps <- fx$R %*% matrix(rnorm(4 * K, sd = 0.4), 4)
    steps[, 8] <- c(900, 0, 0, 0)   # and a walk that does
    # The vectors the script evaluates, kept in R.
    state <- fx$beta_mode
    walks <- matrix(0, 4, K)
    for (k in seq_len(K)) {
      if (take_t[k]) state <- thetas[, k]
      walks[, k] <- state + steps[, k]
      if (take_walk[k]) state <- walks[, k]
    }
    vectors <- cbind(fx$beta_mode, thetas, walks)
    zero <- matrix(0, 4, 4)
    one <- apply(vectors, 2, function(b) {
      morvane:::penalised_log_posterior(fx$X, zero, b, fx$y, fx$weights, fx$offset, family,
                                        fx$scale, fx$theta)$value
    })
    for (ends in list(3000L, c(1L, 1000L, 2999L, 3000L), c(517L, 3000L))) {
      info <- paste(family, paste(ends, collapse = " "))
      got <- morvane:::predictor_protocol_cpp(fx$X, fx$y, fx$weights, fx$offset, family,
                                              fx$scale, fx$theta, fx$beta_mode,
                                              cbind(thetas, steps), take_t, take_walk, ends, 2L)
      expect_identical(got$parts, got$whole, info = info)
      expect_identical(is.finite(got$whole), is.finite(one), info = info)
      ok <- is.finite(one)
      if (family == "poisson") expect_equal(sum(!ok), 2L, info = info)
      expect_lt(max(abs(got$whole[ok] - one[ok]) / abs(one[ok])), 1e-12)
    }
  }
})

# Long runs with the walk on cross the rebuilds of the kept predictor (every
# 256 iterations); a memory cap of one column pair shrinks the batch below
# the one asked for, and a cap of nothing sends the walk back to one pass
# per proposal. None of it may change a decision.
test_that("the walk by kept predictors takes the decisions of the walk by passes", {
  cap_for_pairs <- function(n, pairs) 8 * n * (2 * pairs + 2)
  for (family in morvane:::family_names) {
    fx <- blocked_fixture(family, n = 300)
    ctl <- list(n_draws = 300L, burnin = 250L, thin = 1L, rw_scale = 0.5)
    run <- function(threads, batch, cap = -1) {
      old <- morvane:::predictor_memory_cap_cpp(cap)
      on.exit(morvane:::predictor_memory_cap_cpp(old))
      with_seed_state(4, function() {
        do.call(run_blocked, c(list(fx, threads = threads, batch = batch), ctl))
      })
    }
    kept <- run(2L, 32L)
    expect_gt(kept$value$rw.accept, 0.1)
    for (other in list(run(1L, 1L), run(3L, 7L), run(8L, 1024L),
                       run(2L, 32L, cap = cap_for_pairs(300, 1)),
                       run(2L, 32L, cap = cap_for_pairs(300, 5)))) {
      expect_identical(other, kept, info = family)
    }
    passes <- run(2L, 32L, cap = 0)
    expect_identical(passes, kept, info = family)
    reference <- with_seed_state(4, function() do.call(run_builtin, c(list(fx), ctl)))
    expect_same_chain(kept, reference, info = family)
  }
})

# Python's fsum: the exactly rounded sum, from partial sums that are kept
# exactly (Shewchuk's algorithm), written out in R.
exactly_rounded_sum <- function(x) {
  partials <- numeric(0)
  for (v in x) {
    kept <- numeric(0)
    for (y in partials) {
      if (abs(v) < abs(y)) {
        t <- v
        v <- y
        y <- t
      }
      hi <- v + y
      lo <- y - (hi - v)
      if (lo != 0) kept <- c(kept, lo)
      v <- hi
    }
    partials <- c(kept, v)
  }
  n <- length(partials)
  if (n == 0) return(0)
  hi <- partials[n]
  n <- n - 1
  lo <- 0
  while (n > 0) {
    v <- hi
    y <- partials[n]
    n <- n - 1
    hi <- v + y
    lo <- y - (hi - v)
    if (lo != 0) break
  }
  if (n > 0 && ((lo < 0 && partials[n] < 0) || (lo > 0 && partials[n] > 0))) {
    y <- lo * 2
    v <- hi + y
    if (y == v - hi) hi <- v
  }
  hi
}

test_that("exact sums round once, whatever the order, the cuts and the way parts travel", {
  exact_sum <- function(x, ends = length(x), one_by_one = FALSE) {
    morvane:::exact_sum_cpp(x, as.integer(ends), one_by_one)
  }
  set.seed(8)
  for (trial in 1:60) {
    n <- sample(c(1:9, 700, 3000), 1)
    # magnitudes over 2^120, and cancellations to the last bit
    x <- rnorm(n) * 2^sample(-60:60, n, replace = TRUE)
    if (trial %% 3 == 0) x <- c(x, -x[seq_len(min(5, n))] * (1 + 2^-52))
    if (trial %% 5 == 0) x <- x * 2^sample(c(-1000, 900, -1060), 1)
    expected <- exactly_rounded_sum(x)
    shuffled <- x[sample.int(length(x))]
    ends <- sort(unique(c(sample.int(length(x), 3, replace = TRUE), length(x))))
    whole <- exact_sum(x)
    expect_identical(whole$value, expected, info = trial)
    expect_true(whole$read_back)
    expect_identical(exact_sum(shuffled, ends)$value, expected, info = trial)
    expect_identical(exact_sum(shuffled, ends, one_by_one = TRUE)$value, expected, info = trial)
  }
  edges <- list(
    list(c(1, 2^-53), 1),                        # a tie goes to even
    list(c(1, 2^-53, 2^-200), 1 + 2^-52),        # just past the tie
    list(c(1e100, 1, -1e100), 1),
    list(c(.Machine$double.xmax, .Machine$double.xmax, -.Machine$double.xmax),
         .Machine$double.xmax),
    list(c(.Machine$double.xmax, .Machine$double.xmax), Inf),
    list(c(-.Machine$double.xmax, -.Machine$double.xmax), -Inf),
    list(c(5e-324, 5e-324, -1e-323, 2^-1022), 2^-1022),
    list(c(0.1, 0.2, -0.3), exactly_rounded_sum(c(0.1, 0.2, -0.3))),
    list(c(1, NaN), NaN), list(c(Inf, -Inf), NaN), list(c(2, Inf), NaN),
    list(numeric(0), 0), list(c(-0, -0), 0))
  for (e in edges) {
    for (one in c(FALSE, TRUE)) {
      expect_identical(exact_sum(e[[1]], length(e[[1]]), one)$value, e[[2]],
                       info = paste(format(e[[1]]), collapse = " "))
    }
  }
  # A state is 68 limbs of 32 bits from 2^-1074 up, and a flag.
  s <- exact_sum(c(3, -2.5), 2)$states
  expect_length(s, 69)
  expect_identical(s[67:69], c(0, 0, 0))
  expect_identical(sum(s[1:66] * 2^(32 * (0:65) - 1074)), 0.5)
})

# Distance from the C library's value in units in the last place of it.
ulps_from <- function(got, expected) {
  same <- (is.na(got) & is.na(expected)) | (!is.na(got) & !is.na(expected) & got == expected)
  ulp <- 2^pmax(floor(log2(abs(expected))) - 52, -1074)
  ifelse(same, 0, abs(got - expected) / ulp)
}

test_that("the rounded Gram matrix is the merged value of the cross-product states", {
  # exact_gram_cpp() rounds each entry's exact sum at once (from the chunk
  # splitting alone for up to 512 rows); the states path merges and rounds
  # the same sums, and the exact rounding of the products formed in R
  # checks both. Ties to even, cancellations to the last bit, zero and NaN
  # weights, and more rows than one chunk.
  from_states <- function(X, w) {
    p <- ncol(X)
    st <- morvane:::exact_cross_states_cpp(X, NULL, w)
    G <- matrix(0, p, p)
    G[upper.tri(G, diag = TRUE)] <- morvane:::merge_states_cpp(list(st), p * (p + 1) / 2)
    G[lower.tri(G)] <- t(G)[lower.tri(G)]
    G
  }
  # The packed states of the rows cut in three, merged.
  from_packed <- function(X, w) {
    n <- nrow(X)
    cuts <- sort(sample.int(n + 1L, 2, replace = TRUE)) - 1L
    parts <- lapply(list(seq_len(cuts[1]), seq_len(cuts[2] - cuts[1]) + cuts[1],
                         seq_len(n - cuts[2]) + cuts[2]), function(idx) {
      morvane:::exact_cross_packed_cpp(X[idx, , drop = FALSE], w[idx])
    })
    morvane:::merge_packed_gram_cpp(parts, ncol(X))
  }
  set.seed(12)
  for (trial in 1:40) {
    n <- sample(c(1, 3, 50, 512, 513, 1100), 1)
    p <- sample(1:4, 1)
    X <- matrix(rnorm(n * p) * 2^sample(-40:40, n * p, replace = TRUE), n)
    w <- runif(n) * 2^sample(-20:20, n, replace = TRUE)
    if (trial %% 4 == 0) {
      X <- matrix(sample(c(1, -1, 3, 2^-53, -2^-53, 2^-54, 2^52), n * p, TRUE), n)
      w <- rep(1, n)
    }
    if (trial %% 5 == 0) w[1] <- 0
    if (trial %% 9 == 0) X[n, p] <- NaN
    G <- morvane:::exact_gram_cpp(X, w)
    expect_identical(G, from_states(X, w), info = trial)
    expect_identical(G, from_packed(X, w), info = trial)
    # Entry (j, k), j <= k, and its mirror are the sum of x_j (w x_k).
    jk <- sort(sample.int(p, 2, replace = TRUE))
    terms <- X[, jk[1]] * (w * X[, jk[2]])
    if (!anyNA(terms)) expect_identical(G[jk[2], jk[1]], exactly_rounded_sum(terms), info = trial)
  }
  # Columns mostly zero, as a factor's dummies are, take the pairs of
  # non-zero entries instead of every product: the same doubles, with +0
  # where the dense sums are of zeros of either sign, and the dense path
  # where a weight or an entry is not finite (its NaN products count there).
  for (trial in 1:12) {
    n <- sample(c(40, 600), 1)
    L <- sample(c(20, 40), 1)
    g <- sample.int(L, n, TRUE)
    X <- cbind(1, outer(g, 2:L, "==") * sample(c(1, -1, -2^-30, 3), n, TRUE),
               rnorm(n) * (runif(n) < 0.05))
    X[3, ] <- 0
    X[5, 2] <- -0
    w <- runif(n) * 2^sample(-20:20, n, replace = TRUE)
    w[2] <- 0
    if (trial %% 3 == 0) w[7] <- NaN
    if (trial %% 4 == 0) X[9, 4] <- Inf
    G <- morvane:::exact_gram_cpp(X, w)
    ref <- from_states(X, w)
    expect_identical(G, ref, info = trial)
    # identical() takes -0 for +0; their reciprocals tell them apart.
    expect_identical(1 / G, 1 / ref, info = trial)
  }
  expect_error(morvane:::exact_gram_cpp(X, w[-1]), "Cross-product dimensions do not match.")
  # Packed states hold a few doubles per entry; sums of both signs, zeros
  # and NaN travel as they are, and what no state can be is refused.
  X <- cbind(c(1, -2, 0.5), c(-3, 0, 2^-60), 0)
  w <- c(1, 2, 0.5)
  packed <- morvane:::exact_cross_packed_cpp(X, w)
  expect_lt(length(packed), 6 * 5)
  expect_identical(morvane:::merge_packed_gram_cpp(list(packed), 3L),
                   morvane:::exact_gram_cpp(X, w))
  X[2, 3] <- NaN
  expect_identical(morvane:::merge_packed_gram_cpp(list(morvane:::exact_cross_packed_cpp(X, w)), 3L),
                   morvane:::exact_gram_cpp(X, w))
  hostile <- list(c(packed, 1), packed[-length(packed)], replace(packed, 1, 0.5),
                  replace(packed, 1, 127 * 128 + 3), replace(packed, length(packed), 2^32),
                  replace(packed, length(packed), -1), replace(packed, 2, 524288))
  for (i in seq_along(hostile)) {
    expect_error(morvane:::merge_packed_gram_cpp(list(hostile[[i]]), 3L),
                 "Invalid exact-sum parts.", info = i)
  }
})

test_that("a width whose triangle of cross-products overflows an int is refused, not wrapped", {
  # 65536 columns (no rows: nothing to sum) have 2^31 + 2^15 upper-triangle
  # entries; wrapped in an int they were 2^15, and the states of all the
  # others were written past the end of the result.
  wide <- matrix(numeric(0), 0, 65536)
  expect_error(morvane:::exact_cross_states_cpp(wide, NULL, numeric(0)),
               "Too many columns for exact cross-product states.", fixed = TRUE)
  # The largest width R allows: its triangle is counted without overflow and
  # is too large to be held, an ordinary error either way.
  widest <- matrix(numeric(0), 0, .Machine$integer.max)
  expect_error(morvane:::exact_cross_packed_cpp(widest, numeric(0)))
  expect_error(morvane:::merge_packed_gram_cpp(list(), .Machine$integer.max))
  # Widths that fit are unchanged, an empty triangle included.
  expect_identical(dim(morvane:::exact_cross_states_cpp(matrix(numeric(0), 0, 0), NULL,
                                                        numeric(0))), c(69L, 0L))
  expect_identical(morvane:::merge_packed_gram_cpp(list(numeric(0)), 0L), matrix(0, 0, 0))
})

test_that("a merge of exact-sum states cannot overflow: the top word is bounded", {
  # A state whose only word is its top one, of the largest magnitude read
  # back (units of 2^2144, far beyond the doubles): 2,047 and 2,048 of them
  # merge to an infinity of their sign, as many fewer would; one beyond
  # the bound is no state.
  top_state <- function(top) c(rep(0, 67), top, 0)
  largest <- 2^32
  for (parts in c(1, 2047, 2048)) {
    expect_identical(morvane:::merge_states_cpp(rep(list(top_state(largest)), parts), 1L),
                     Inf, info = parts)
    expect_identical(morvane:::merge_states_cpp(rep(list(top_state(-largest)), parts), 1L),
                     -Inf, info = parts)
  }
  for (top in c(largest + 1, -largest - 1, 2^52)) {
    expect_error(morvane:::merge_states_cpp(list(top_state(top)), 1L),
                 "Invalid exact-sum parts.", info = top)
  }
  # Top words of both signs cancel exactly, down to the digits below.
  one <- morvane:::exact_sum_cpp(1.5, 1L, FALSE)$states
  expect_identical(morvane:::merge_states_cpp(list(top_state(largest), one,
                                                   top_state(-largest)), 1L), 1.5)
})

test_that("the cross-products poll for interrupts", {
  # Entered with an interrupt pending, each routine stops at its first poll
  # (after 2^24 terms) with R's interrupt instead of running to the end.
  X <- matrix(rnorm(50 * 900), 50)
  w <- runif(50)
  for (states in c(FALSE, TRUE)) {
    outcome <- tryCatch(morvane:::cross_with_interrupt_pending_cpp(X, w, states),
                        interrupt = function(cnd) "interrupted")
    expect_identical(outcome, "interrupted", info = states)
  }
  expect_identical(dim(morvane:::exact_gram_cpp(X, w)), c(900L, 900L))
})

test_that("the vector exp and softplus stay within 1 and 2 ulp of the C library", {
  vector_math <- function(x, which, one = FALSE) morvane:::vector_math_cpp(x, which, one)
  set.seed(3)
  ends <- c(709.782712893384, 709.7827128933841, 709.79, 710, 800, -745.1332191019411,
            -745.1332191019412, -745.2, -746, -800, -708.4, -720, -740)
  special <- c(0, -0, 1e-300, -1e-300, 2^-1074, Inf, -Inf, NaN, NA)
  grid <- c(seq(-750, 750, length.out = 30001), runif(20000, -1, 1), ends, special)
  got <- vector_math(grid, "exp")
  expect_lte(max(ulps_from(got, exp(grid))), 1)
  expect_identical(got[grid > 709.782712893384 & is.finite(grid)],
                   rep(Inf, sum(grid > 709.782712893384 & is.finite(grid))))
  expect_identical(vector_math(c(-Inf, Inf, -745.2), "exp"), c(0, Inf, 0))
  # The lanes of the widest instruction set the processor has against the
  # baseline build's, one element at a time: the same bits.
  expect_identical(vector_math(grid, "exp", one = TRUE), got)

  u <- c(seq(-800, 800, length.out = 30001), runif(20000, -40, 40), ends, -ends, special)
  got <- vector_math(u, "softplus")
  expect_lte(max(ulps_from(got, pmax(u, 0) + log1p(exp(-abs(u))))), 2)
  expect_identical(vector_math(c(-Inf, Inf, 0, NaN), "softplus"), c(0, Inf, log(2), NaN))
  expect_identical(vector_math(u, "softplus", one = TRUE), got)
  # An element's value does not depend on where it stands in the array.
  expect_identical(vector_math(u[3:9], "softplus"), got[3:9])
})

test_that("the vector log, log1p, expm1 and lgamma stay within a few ulp of the C library", {
  vector_math <- function(x, which, one = FALSE) morvane:::vector_math_cpp(x, which, one)
  against_c <- function(x, which) {
    got <- vector_math(x, which)
    # one element at a time in the baseline build: the same bits
    expect_identical(vector_math(x, which, one = TRUE), got, info = which)
    ulps_from(got, vector_math(x, paste0("c_", which)))
  }
  set.seed(11)
  special <- c(0, -0, Inf, NaN, NA, 2^-1074, 2^-1022, .Machine$double.xmax)
  # log over every binade, subnormals included, and around 1
  x <- c(2^runif(50000, -1074, 1024), runif(20000, 0, 3), 1 + runif(5000, -1e-3, 1e-3), special)
  expect_lte(max(against_c(x, "log")), 1)
  expect_identical(vector_math(c(0, -1, -Inf, Inf), "log"), c(-Inf, NaN, NaN, Inf))
  # log1p from -1 up, tiny arguments of both signs
  v <- c(-1 + 2^runif(5000, -53, 0), runif(20000, -1, 1), 2^runif(40000, -1074, 1023),
         -2^runif(20000, -1074, -1), -1, special)
  expect_lte(max(against_c(v, "log1p")), 1)
  expect_identical(vector_math(c(-1, -2, 2^-1074), "log1p"), c(-Inf, NaN, 2^-1074))
  # expm1 over the whole range: its tiny arguments, the ends of exp's, and beyond
  e <- c(runif(20000, -50, 50), 2^runif(20000, -1074, 0) * sample(c(-1, 1), 20000, TRUE),
         seq(-750, 750, length.out = 30001), 708, 708.0000000000001, 709.78, 709.79, -Inf,
         special)
  expect_lte(max(against_c(e, "expm1")), 2)
  expect_identical(vector_math(c(-Inf, Inf, -800, 800), "expm1"), c(-1, Inf, -1, Inf))
  # lgamma: within 4 ulp except in (1.25, 1.5), where lgamma(x) is about -0.12 and
  # log x and lgamma(x + 1) cancel, within 8 ulp; both zeros at 1 and 2, the
  # integers and half-integers, the switch to Stirling's series at 10, and the
  # top (lgamma overflows above 2.55e305)
  g <- c(2^runif(50000, -1074, 1023), runif(50000, 0, 12), 1 + runif(5000, -1e-6, 1e-6),
         2 + runif(5000, -1e-6, 1e-6), 1:30, 0.5 + 0:30, 10 - 2^-49, 2.5e305, 2.6e305,
         special)
  u <- against_c(g, "lgamma")
  cancels <- !is.na(g) & g > 1.25 & g < 1.5
  expect_lte(max(u[!cancels]), 4)
  expect_lte(max(u[cancels]), 8)
  expect_identical(vector_math(c(0, Inf, -1, -0.5, NaN), "lgamma"), c(Inf, Inf, NaN, NaN, NaN))
  # An element's value does not depend on where it stands in the array.
  for (which in c("log", "log1p", "expm1", "lgamma")) {
    expect_identical(vector_math(g[3:9], which), vector_math(g, which)[3:9], info = which)
  }
})

test_that("the beta's pair of lgamma is their sum, whatever the lanes beside it", {
  # One log serves both arguments unless the product of their small parts
  # could overflow the quotient (an argument below about 2^-960): then two.
  # Lanes of each kind side by side, and each alone.
  set.seed(12)
  phi <- c(0.3, 4, 8, 60, 1e4)
  mu <- c(stats::plogis(runif(2000, -30, 30)), 1e-300, 1e-305, 2^-1070, 0.5, 1 - 1e-16)
  grid <- expand.grid(mu = mu, phi = phi)
  a <- grid$mu * grid$phi
  b <- (1 - grid$mu) * grid$phi
  got <- morvane:::lgamma_pair_cpp(a, b, FALSE)
  ref <- morvane:::vector_math_cpp(a, "c_lgamma", FALSE) +
    morvane:::vector_math_cpp(b, "c_lgamma", FALSE)
  expect_lt(max(abs(got - ref) / pmax(1, abs(ref))), 4 * .Machine$double.eps)
  expect_identical(morvane:::lgamma_pair_cpp(a, b, TRUE), got)
  expect_identical(morvane:::lgamma_pair_cpp(c(0, 1, NaN), c(2, 0, 1), FALSE), c(Inf, Inf, NaN))
})

test_that("every vector build the processor has gives the same bits", {
  # The baseline (SSE2 pairs), AVX2 and AVX-512 builds of the kernels (the
  # product, exp, softplus, the families' terms and the exact sums' chunk
  # splitting): any fused or reordered
  # operation in one of them shows here as a difference in the last bit.
  widest <- morvane:::vector_level_cpp(2L)
  on.exit(morvane:::vector_level_cpp(widest), add = TRUE)
  top <- morvane:::vector_level_now_cpp()
  runs_at <- function(level) {
    morvane:::vector_level_cpp(level)
    expect_identical(morvane:::vector_level_now_cpp(), min(level, top))
    set.seed(5)
    grid <- c(seq(-750, 750, length.out = 3001), runif(2000, -40, 40), 708, -708,
              708.0000000000001, 709.8, -745.2, NaN, Inf, -Inf)
    vm <- lapply(c(exp = "exp", softplus = "softplus", log = "log", log1p = "log1p",
                   expm1 = "expm1", lgamma = "lgamma"),
                 function(which) morvane:::vector_math_cpp(c(grid, abs(grid) / 7), which, FALSE))
    vm$pair <- morvane:::lgamma_pair_cpp(abs(grid), abs(rev(grid)) / 3, FALSE)
    # Log posteriors of a batch, and of the walk's kept-predictor protocol,
    # compared bit for bit; the chains below would hide a last-bit change
    # unless it flipped a decision.
    values <- lapply(morvane:::family_names, function(family) {
      fx <- blocked_fixture(family, n = 1203, p = 5)
      set.seed(6)
      B <- fx$beta_mode + fx$R %*% matrix(rnorm(5 * 12, sd = 2), 5)
      B[, 12] <- c(800, 0, 0, 0, 0)
      steps <- fx$R %*% matrix(rnorm(5 * 6, sd = 0.4), 5)
      list(morvane:::sampling_log_posterior_batch_cpp(fx$X, fx$S, B, fx$y, fx$weights,
                                                      fx$offset, family, fx$scale, fx$theta,
                                                      2L),
           morvane:::predictor_protocol_cpp(fx$X, fx$y, fx$weights, fx$offset, family,
                                            fx$scale, fx$theta, fx$beta_mode,
                                            cbind(B[, 1:6], steps), rep(c(TRUE, FALSE), 3),
                                            rep(c(FALSE, TRUE), 3), c(600L, 1203L), 2L))
    })
    chains <- lapply(morvane:::family_names, function(family) {
      lapply(list(list(family, 1, 0), list(family, 1, 0.4), list(family, 200, 0.3)),
             function(case) {
               fx <- blocked_fixture(case[[1]], n = 1203, p = 5, widen = case[[2]])
               with_seed_state(7, function() {
                 run_blocked(fx, threads = 2L, batch = 7L, n_draws = 20L, burnin = 0L,
                             thin = 1L, rw_scale = case[[3]])
               })
             })
    })
    wide <- c(rnorm(5000) * 2^runif(5000, -60, 60), -3, 1e300, -1e300)
    sums <- morvane:::exact_sum_cpp(wide, c(1000L, 1001L, 5003L), FALSE)
    gram <- morvane:::exact_gram_cpp(matrix(wide[1:4000], 400), runif(400))
    list(vm = vm, values = values, sums = sums, gram = gram, chains = chains)
  }
  reference <- runs_at(0L)
  for (level in seq_len(top)) {
    expect_identical(runs_at(level), reference, info = paste("level", level))
  }
})

test_that("unit weights and zero offsets give the bits of weights and offsets read", {
  # With every weight 1 and every offset 0 the terms skip both arrays; one
  # more row of weight 0 (whose term is an exact zero) and offset 1 makes
  # the pass read them, and must not change a bit.
  for (family in morvane:::family_names) {
    fx <- blocked_fixture(family, n = 1500, p = 4)
    fx$weights[] <- 1
    fx$offset[] <- 0
    if (family %in% c("poisson", "binomial", "nb")) fx$y[2] <- 0 else fx$y[2] <- 1
    padded <- fx
    padded$X <- rbind(fx$X, 1)
    padded$y <- c(fx$y, 1)
    padded$weights <- c(fx$weights, 0)
    padded$offset <- c(fx$offset, 1)
    set.seed(8)
    B <- fx$beta_mode + fx$R %*% matrix(rnorm(4 * 12, sd = 2), 4)
    steps <- fx$R %*% matrix(rnorm(4 * 6, sd = 0.4), 4)
    values <- lapply(list(fx, padded), function(d) {
      list(morvane:::sampling_log_posterior_batch_cpp(d$X, d$S, B, d$y, d$weights, d$offset,
                                                      family, d$scale, d$theta, 2L),
           morvane:::predictor_protocol_cpp(d$X, d$y, d$weights, d$offset, family, d$scale,
                                            d$theta, d$beta_mode, cbind(B[, 1:6], steps),
                                            rep(c(TRUE, FALSE), 3), rep(c(FALSE, TRUE), 3),
                                            nrow(d$X), 1L)$whole)
    })
    expect_identical(values[[1]], values[[2]], info = family)
  }
})

test_that("single-vector passes over many blocks and rejected overflowing proposals agree", {
  # 70,000 rows put the random-walk steps (one column of n predictors each)
  # on several threads; a t proposal widened 200 times overflows the poisson
  # mean.
  for (fx in list(blocked_fixture("poisson", n = 70000, p = 3),
                  blocked_fixture("poisson", n = 2000, widen = 200))) {
    runs <- runs_of(fx, list(n_draws = 12L, burnin = 3L, thin = 1L, rw_scale = 0.3))
    for (r in runs[-1]) expect_identical(r, runs[[1]])
    one_at_a_time <- with_seed_state(7, function() {
      run_builtin(fx, n_draws = 12L, burnin = 3L, rw_scale = 0.3)
    })
    expect_equal(runs[[1]]$value, one_at_a_time$value, tolerance = 1e-10)
    expect_identical(runs[[1]]$seed, one_at_a_time$seed)
  }
})

test_that("a stop at the start or at a poll leaves the generator where one-at-a-time runs do", {
  fx <- blocked_fixture("poisson", n = 15)
  # A start where the log posterior overflows: nothing is drawn.
  bad <- fx$beta_start
  bad[1] <- 800
  for (s in splits) {
    set.seed(5)
    err <- caught_error(run_blocked(fx, threads = s[["threads"]], batch = s[["batch"]],
                                    beta_start = bad))
    expect_identical(conditionMessage(err), "Non-finite posterior at the initial coefficients.")
    expect_identical(.Random.seed, {
      set.seed(5)
      .Random.seed
    })
  }

  # An elapsed-time limit is raised at an interrupt poll, before the 256 m-th
  # iteration: the generator must hold the draws of exactly 256 m - 1
  # iterations, not those of a batch drawn ahead. How many iterations use
  # does not depend on the data, so one-at-a-time runs of 256 iterations
  # find m.
  # The limit's error leaves the routine as an ordinary error.
  set.seed(9)
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    run_blocked(fx, threads = 2L, batch = 1000L, n_draws = 1L, burnin = 5e6L,
                rw_scale = 0.3)
    "completed"
  }, interrupt = function(cnd) "interrupted", error = function(e) "stopped",
  finally = setTimeLimit(elapsed = Inf))
  expect_identical(outcome, "stopped")
  stopped <- .Random.seed

  set.seed(9)
  run_builtin(fx, n_draws = 1L, burnin = 254L, rw_scale = 0.3)
  found <- identical(.Random.seed, stopped)
  for (m in seq_len(5e5)) {
    if (found) break
    run_builtin(fx, n_draws = 1L, burnin = 255L, rw_scale = 0.3)
    found <- identical(.Random.seed, stopped)
  }
  expect_true(found)
})

test_that("the blocked routine refuses bad thread counts and batch sizes", {
  fx <- blocked_fixture("gaussian", n = 15)
  for (bad in list(0L, -1L, NA_integer_, 1025L)) {
    for (arg in c("threads", "batch")) {
      args <- list(fx, threads = 1L, batch = 1L)
      args[[arg]] <- bad
      err <- caught_error(do.call(run_blocked, args))
      expect_identical(conditionMessage(err), "Invalid compiled sampler inputs.",
                       info = paste(arg, bad))
    }
  }
  expect_identical(morvane:::sampling_threads_cpp(1L), 1L)
  expect_error(morvane:::sampling_threads_cpp(0L), "Invalid compiled sampler inputs.",
               fixed = TRUE)
})

test_that("every block of every pass runs once, on a thread of the team", {
  # More blocks than threads and fewer, more threads than cores, and enough
  # passes back to back that late workers meet the next pass's claims.
  for (case in list(c(blocks = 1000, threads = 8, passes = 300),
                    c(blocks = 3, threads = 8, passes = 2000),
                    c(blocks = 257, threads = 3, passes = 500),
                    c(blocks = 5, threads = 1, passes = 10))) {
    res <- morvane:::thread_pool_blocks_cpp(case[["blocks"]], case[["threads"]], case[["passes"]])
    info <- paste(names(case), case, collapse = " ")
    expect_identical(res$runs, rep(as.integer(case[["passes"]]), case[["blocks"]]), info = info)
    expect_identical(res$outside, 0L, info = info)
  }
})

test_that("a forked process runs threaded calls on threads of its own, with the same draws", {
  skip_on_os("windows")
  # 9,000 rows x 8 proposals: the passes of a batch run on both threads.
  fx <- blocked_fixture("poisson", n = 9000)
  run <- function() {
    with_seed_state(3, function() run_blocked(fx, threads = 2L, batch = 8L, rw_scale = 0.3))
  }
  # This process's workers are running: the child has copies of their
  # bookkeeping but not the threads, and must start its own.
  here <- run()
  job <- parallel::mcparallel(list(threads = morvane:::sampling_threads_cpp(2L), run = run(),
                                   again = run()))
  there <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(there)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
  }
  expect_false(is.null(there))
  there <- there[[1]]
  expect_identical(there$threads, min(2L, morvane:::sampling_threads_cpp(2L)))
  expect_identical(there$run, here)
  expect_identical(there$again, here)
})

test_that("mh_sample() gives the same run whatever `threads`, and checks it", {
  set.seed(2)
  n <- 3000
  X <- cbind(1, rnorm(n), runif(n))
  y <- rbinom(n, 1, plogis(drop(X %*% c(-0.3, 0.5, 0.2))))
  run <- function(...) {
    with_seed_state(8, function() {
      without_openmp_warning(
        mh_sample(X, y, "binomial", n_draws = 40, burnin = 10, chains = 2, rw_scale = NULL,
                  ..., df = 10)[c("draws", "accept", "rw_accept")])
    })
  }
  one <- run()
  expect_identical(run(threads = 2), one)
  expect_identical(run(threads = "auto"), one)
  withr::with_options(list(morvane.batch = 3L), expect_identical(run(threads = 2), one))
  # Chains on forked workers, threads asked for as well.
  skip_on_os("windows")
  withr::with_options(list(morvane.parallel_seconds = 0),
                      expect_identical(run(threads = 2, cores = 2), one))

  for (bad in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_error(mh_sample(X, y, "binomial", threads = bad, chains = 1L, df = 10, rw_scale = 0),
                 "`threads` must be a single whole number of at least 1", fixed = TRUE)
  }
  expect_error(mh_sample(X, y, "binomial", threads = 2000, chains = 1L, df = 10, rw_scale = 0),
               "`threads` must be at most 1024.", fixed = TRUE)
  cores <- parallel::detectCores()
  skip_if(is.na(cores) || cores > 64)
  expected <- if (morvane:::sampling_threads_cpp(2L) == 1L) {
    "this build of morvane has no OpenMP support; each chain runs on one thread."
  } else {
    sprintf("but this machine has %d cores available; each chain runs on %d threads",
            cores, cores)
  }
  expect_warning(mh_sample(X, y, "binomial", n_draws = 5, burnin = 0, threads = cores + 1,
                           chains = 1L, df = 10, rw_scale = 0),
                 expected, fixed = TRUE, class = "morvane_threads_warning")
})

test_that("threads = \"auto\" shares the cores out over the chains that run at once", {
  cores <- morvane:::thread_cores()
  cl <- structure(list(1, 2, 3), class = c("SOCKcluster", "cluster"))
  cases <- list(
    list(chains = 1, cores = 4, cl = NULL, at_once = 1),
    list(chains = 4, cores = 1, cl = NULL, at_once = 1),
    list(chains = 4, cores = 4, cl = NULL, at_once = 4),
    list(chains = 3, cores = 8, cl = NULL, at_once = 3),
    list(chains = 2, cores = 2, cl = cl, at_once = 2),
    list(chains = 5, cores = 1, cl = cl, at_once = 3))
  for (case in cases) {
    exec <- list(cores = case$cores, cl = case$cl, threads = "auto")
    got <- morvane:::resolve_threads(exec, case$chains)$threads
    info <- paste("chains", case$chains, "cores", case$cores, "nodes", length(case$cl))
    expect_identical(got, as.integer(max(1L, cores %/% case$at_once)), info = info)
    expect_lte(got * case$at_once, max(cores, case$at_once))
  }
  # A number asked for is kept, whatever the machine.
  expect_identical(morvane:::resolve_threads(list(cores = 4, cl = NULL, threads = 3L), 4)$threads,
                   3L)
})

test_that("mh_gam() passes `threads` on without changing the draws", {
  skip_if_not_installed("mgcv")
  set.seed(4)
  d <- data.frame(x = runif(2000))
  d$y <- rpois(2000, exp(sin(2 * pi * d$x)))
  fit <- mgcv::gam(y ~ s(x, k = 8), family = poisson, data = d)
  run <- function(...) {
    with_seed_state(6, function() {
      without_openmp_warning(mh_gam(fit, n_draws = 30, ..., chains = 1L, df = 10,
                                    rw_scale = 0))$draws
    })
  }
  expect_identical(run(threads = 2), run())
  # The draws cannot show that `threads` arrived; the check of its value can.
  expect_warning(mh_gam(fit, n_draws = 5, burnin = 0, threads = 1024,
                        chains = 1L, df = 10, rw_scale = 0),
                 class = "morvane_threads_warning")
})
