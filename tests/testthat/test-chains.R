m <- fe_poisson_model()

run_pois <- function(...) {
  mh_sample(m$X, m$y, "poisson", m$mode, m$V, S = m$S, weights = m$weights,
            offset = m$offset, n_draws = 60, burnin = 10, ...)
}

test_that("each chain runs on its own L'Ecuyer-CMRG stream derived from the caller's seed", {
  starts <- rbind(m$mode, m$mode + 0.1, m$mode - 0.1)
  set.seed(123)
  res <- run_pois(chains = 3, start = starts)
  after <- fe_rng_state()
  # The streams, derived independently of the package.
  set.seed(123)
  seed <- sample.int(.Machine$integer.max, 1L)
  expect_identical(after, fe_rng_state()) # one draw from the caller's stream, same kind
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  saved <- .Random.seed
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- .Random.seed
  for (k in 1:3) {
    s <- parallel::nextRNGStream(s)
    expect_identical(res$settings$seeds[[k]], s)
    assign(".Random.seed", s, envir = globalenv())
    ref <- morvane:::sampling_mh_cpp(unname(m$X), m$S, unname(m$mode), chol(m$V),
                                     unname(starts[k, ]), m$y, m$weights, m$offset,
                                     "poisson", 1, 1, 60L, 10L, 1L, res$settings$df,
                                     res$settings$rw_scale)
    expect_identical(unname(as.matrix(res, chains = k)), ref$bs)
    expect_identical(res$accept[k], ref$accept)
  }
  RNGkind("Mersenne-Twister")
  assign(".Random.seed", saved, envir = globalenv())
  expect_identical(res$chain, rep(1:3, each = 60))
  expect_false(identical(as.matrix(res, chains = 1), as.matrix(res, chains = 2)))
})

test_that("the draws depend on the seed only, not on the number of cores", {
  set.seed(99)
  one <- run_pois(chains = 3)
  set.seed(99)
  two <- run_pois(chains = 3, cores = 2)
  expect_identical(two$draws, one$draws)
  expect_identical(two$accept, one$accept)
  expect_identical(two$rw_accept, one$rw_accept)
  set.seed(100)
  other <- run_pois(chains = 3)
  expect_false(identical(other$draws, one$draws))
})

test_that("a PSOCK cluster gives the same draws and ships the user's log-likelihood", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  if (!all(unlist(parallel::clusterCall(cl, requireNamespace, "morvane", quietly = TRUE)))) {
    skip("the cluster's workers cannot find an installed morvane")
  }
  set.seed(8)
  local_run <- run_pois(chains = 3)
  set.seed(8)
  expect_identical(run_pois(chains = 3, cl = cl)$draws, local_run$draws)

  # A log-likelihood that lives in the global environment and uses a global
  # helper function and global data, none of which exist on the workers.
  g <- globalenv()
  globals <- c(".fe_X", ".fe_y", ".fe_eta", ".fe_ll")
  on.exit(rm(list = globals, envir = g), add = TRUE)
  assign(".fe_X", m$X, envir = g)
  assign(".fe_y", m$y, envir = g)
  eval(quote(.fe_eta <- function(b) drop(.fe_X %*% b)), g)
  eval(quote(.fe_ll <- function(b) sum(.fe_y * .fe_eta(b) - exp(.fe_eta(b)))), g)
  expect_false(any(unlist(parallel::clusterCall(cl, exists, ".fe_X"))))
  set.seed(8)
  on_cl <- mh_sample_loglik(g$.fe_ll, mode = m$mode, V = m$V, n_draws = 50, chains = 2,
                            cl = cl)
  set.seed(8)
  here <- mh_sample_loglik(g$.fe_ll, mode = m$mode, V = m$V, n_draws = 50, chains = 2)
  expect_identical(on_cl$draws, here$draws)

  # Data given through `...` travels with the function.
  ll_args <- function(b, X, y) sum(y * drop(X %*% b) - exp(drop(X %*% b)))
  set.seed(8)
  with_args <- mh_sample_loglik(ll_args, mode = m$mode, V = m$V, n_draws = 50, chains = 2,
                                cl = cl, X = m$X, y = m$y)
  expect_identical(with_args$draws, here$draws)
})

test_that("an error in a chain stops the call and leaves the caller's generator alone", {
  set.seed(1)
  before_kind <- RNGkind()
  boom <- function(b) if (b[1] > m$mode[1] + 0.2) stop("boom") else -sum((b - m$mode)^2)
  expect_error(mh_sample_loglik(boom, mode = m$mode, V = m$V, n_draws = 200, chains = 2), "boom")
  expect_identical(RNGkind(), before_kind)
  skip_on_os("windows") # cores = 2 means forked processes elsewhere
  expect_error(mh_sample_loglik(boom, mode = m$mode, V = m$V, n_draws = 200, chains = 2,
                                cores = 2),
               "Chain 1 failed: .*boom")
  expect_identical(RNGkind(), before_kind)
})

test_that("the chains reach coda as an mcmc.list and the summary combines them", {
  skip_if_not_installed("coda")
  set.seed(4)
  res <- run_pois(chains = 3)
  s <- summary(res)
  mcl <- coda::as.mcmc(res)
  expect_s3_class(mcl, "mcmc.list")
  expect_length(mcl, 3)
  expect_identical(unname(as.matrix(mcl[[2]])), unname(as.matrix(res, chains = 2)))
  expect_true(all(abs(s$table[, "rhat"] - 1) < 0.2))
  out <- capture.output(print(s))
  expect_match(out, "3 chains of 60 draws", all = FALSE)
  expect_match(out, "rhat", all = FALSE)
})
