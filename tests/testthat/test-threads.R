# The threads of a chain's passes (R/threads.R): the cap at the cores, the
# checks of `threads` and the warning for cluster nodes that oversubscribe
# their machine.

test_that("threads are capped at the cores available, with a warning that says so", {
  cores <- morvane:::sampling_thread_limit_cpp(1024L, FALSE)
  skip_if(cores$reason == "no OpenMP")
  expect_identical(cores$reason, "cores")
  expect_lte(cores$threads, max(1L, parallel::detectCores()))
  expect_identical(morvane:::sampling_threads_cpp(1024L), cores$threads)
  set.seed(1)
  X <- cbind(1, rnorm(50))
  y <- rpois(50, 2)
  expect_warning(mh_sample(X, y, "poisson", n_draws = 5, burnin = 0, threads = 1024, chains = 1L, df = 10, rw_scale = 0),
                 sprintf("each chain runs on %d threads, with the same draws", cores$threads),
                 fixed = TRUE, class = "morvane_threads_warning")
})

test_that("a sampled scale checks `threads` and uses them, with the same draws", {
  set.seed(1)
  X <- cbind(1, rnorm(40))
  y <- rnorm(40, 1 + X[, 2])
  run <- function(threads) {
    set.seed(2)
    mh_sample(X, y, "gaussian", n_draws = 20, burnin = 0, threads = threads, chains = 1L,
              df = 10, rw_scale = 0, progress = FALSE)
  }
  one <- run(1L)
  if (morvane:::sampling_threads_cpp(2L) >= 2L) {
    expect_no_warning(two <- run(2L))
  } else {
    two <- without_openmp_warning(run(2L))
  }
  expect_identical(two$draws, one$draws)
  expect_error(run(0), "`threads` must be a single whole number of at least 1", fixed = TRUE)
  expect_error(run(2.5), "`threads` must be a single whole number of at least 1", fixed = TRUE)
  expect_error(run(2000L), "`threads` must be at most 1024.", fixed = TRUE)
  expect_error(mh_glm(mpg ~ wt, data = mtcars, threads = 2.5),
               "`threads` must be a single whole number of at least 1", fixed = TRUE)
})

test_that("cluster nodes that ask a machine for more threads than its cores are warned about", {
  node <- function(host, cores) list(pid = 1L, host = host, ok = TRUE, cores = cores)
  info <- list(node("a", 2L), node("a", 2L), node("b", 8L), node("b", 8L))
  expect_warning(morvane:::warn_oversubscribed(info, 2L),
                 "2 workers of `cl` on a with `threads` = 2 ask for 4 threads on its 2 cores",
                 fixed = TRUE, class = "morvane_threads_warning")
  expect_silent(morvane:::warn_oversubscribed(info, 1L))
  expect_silent(morvane:::warn_oversubscribed(info[3:4], 4L))
})
