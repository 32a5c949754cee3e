# Sizes at the edge of what the samplers accept: a draws matrix larger than
# the machine's memory, and iteration counts beyond the range of an int.

large_fixture <- function(p = 2) {
  n <- 20
  X <- cbind(1, matrix(round(sin(seq_len(n * (p - 1))), 2), n, p - 1))
  list(X = X, S = diag(0.5, p), mode = rep(0.1, p), R = chol(diag(0.05, p)),
       beta = rep(0.1, p), y = rep(0:2, length.out = n), w = rep(1, n), off = rep(0, n))
}

# Either sampler on the fixture with the given counts and a walk scale of 0.5.
large_builtin <- function(fx, n_draws, burnin = 0L, thin = 1L) {
  builtin_routine(c(list(X = fx$X, S = fx$S, beta_mode = fx$mode, R = fx$R,
                         beta_start = fx$beta, y = fx$y, weights = fx$w, offset = fx$off,
                         family = "poisson", scale = 1, theta = 1),
                    chain_controls(n_draws, burnin, thin, 4, 0.5)))
}
large_callback <- function(fx, loglik, n_draws, burnin = 0L, thin = 1L) {
  callback_routine(c(list(S = fx$S, beta_mode = fx$mode, R = fx$R, beta_start = fx$beta,
                          scale = 1, loglik_fn = loglik),
                     chain_controls(n_draws, burnin, thin, 4, 0.5)))
}

# Bytes of memory and swap, or NA without /proc.
memory_bytes <- function() {
  if (!file.exists("/proc/meminfo")) return(NA_real_)
  info <- readLines("/proc/meminfo")
  kb <- function(key) as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), info, value = TRUE)))
  1024 * (kb("MemTotal") + kb("SwapTotal"))
}

skip_unless_allocation_can_fail <- function() {
  skip_if(is.na(memory_bytes()), "cannot read the size of memory")
  overcommit <- "/proc/sys/vm/overcommit_memory"
  # With overcommit always on, the kernel hands out any amount of address
  # space and the allocation succeeds without memory behind it.
  skip_if(file.exists(overcommit) && trimws(readLines(overcommit, warn = FALSE)) == "1",
          "the kernel overcommits memory without limit")
  skip_if(is.finite(mem.maxVSize()), "R has a vector size limit of its own")
}

test_that("a draws matrix beyond the machine's memory fails with R's allocation error", {
  skip_unless_allocation_can_fail()
  n_draws <- .Machine$integer.max
  # p = 2 gives 34 GB; more columns on a machine with more than 27 GB.
  p <- max(2, ceiling(1.25 * memory_bytes() / (8 * n_draws)))
  fx <- large_fixture(p)
  calls <- 0
  loglik <- function(b) {
    calls <<- calls + 1
    0
  }
  set.seed(5)
  seed <- .Random.seed
  runs <- list(builtin = function() large_builtin(fx, n_draws),
               callback = function() large_callback(fx, loglik, n_draws))
  for (run in names(runs)) {
    e <- tryCatch(runs[[run]](), error = function(e) e)
    expect_s3_class(e, "simpleError")
    expect_match(conditionMessage(e), "^cannot allocate vector of size [0-9.]+ Gb$", info = run)
  }
  # The matrix is allocated before the chain starts: no evaluation, no draw.
  expect_identical(calls, 0)
  expect_identical(.Random.seed, seed)
  # And R carries on: the same call with a small matrix runs.
  res <- large_callback(fx, loglik, 3L)
  expect_identical(dim(res$bs), c(3L, as.integer(p)))
})

# Iteration counts that overflow 32 bits. Running them to the end would take
# hours, so the callback ends each run with an error of its own after a few
# hundred evaluations. A count that had wrapped around (to zero, a negative
# number or a small one) would end the run early with a result instead.
test_that("iteration counts beyond the int range run without wrapping around", {
  fx <- large_fixture()
  big <- .Machine$integer.max
  cut_short <- function() {
    calls <- 0
    fn <- function(b) {
      calls <<- calls + 1
      if (calls == 600) {
        stop(structure(class = c("morvane_cut_short", "error", "condition"),
                       list(message = "enough", call = NULL)))
      }
      -0.5 * sum(b * b)
    }
    list(fn = fn, calls = function() calls)
  }
  # (n_draws, burnin, thin): n_draws * thin is 2^32 - 2 and 2^32 (0 in 32
  # bits); burnin + n_draws * thin is 2^31 and about 2^51. The draws matrix
  # has at most 2^20 rows (16 MB).
  counts <- list(c(2, 0, big), c(2^20, 0, 2^12), c(1, big, 1), c(2^20, big, big))
  for (cnt in counts) {
    cb <- cut_short()
    e <- tryCatch(large_callback(fx, cb$fn, as.integer(cnt[[1]]), as.integer(cnt[[2]]),
                                 as.integer(cnt[[3]])),
                  error = function(e) e)
    label <- paste(cnt, collapse = ", ")
    expect_s3_class(e, "morvane_cut_short")
    # 600 evaluations: the start, then two per iteration (the t step and
    # the random walk), so the run was in its 300th iteration.
    expect_identical(cb$calls(), 600, info = label)
  }
})
