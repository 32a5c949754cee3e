# A sparse model matrix (dgCMatrix) stands for the dense one it stores: every
# pass, sum and draw must come out the same double.

skip_if_not_installed("Matrix")
# Its coercions from base matrices are registered when it loads.
loadNamespace("Matrix")

# A random-intercept design: an intercept, a covariate and one indicator
# column per group, with a few entries of the covariate set to zero and one
# group without rows (an all-zero column).
sparse_fixture <- function(n = 1500, groups = 60, seed = 3) {
  set.seed(seed)
  g <- factor(sample(groups - 1L, n, TRUE), levels = seq_len(groups))
  X <- cbind(1, x = rnorm(n), stats::model.matrix(~ g - 1))
  X[sample(n, 30), 2] <- 0
  b <- c(0.2, 0.4, rnorm(groups, sd = 0.5))
  y <- stats::rpois(n, exp(drop(X %*% b)))
  Xs <- methods::as(X, "CsparseMatrix")
  # Two stored entries that are exact zeros, as a dgCMatrix may hold: they
  # take part in the sums as the dense zeros do.
  stored_zero <- c(7L, 40L)
  Xs@x[stored_zero] <- 0
  column <- findInterval(stored_zero - 1L, Xs@p, rightmost.closed = FALSE)
  X[cbind(Xs@i[stored_zero] + 1L, column)] <- 0
  list(X = X, Xs = Xs, y = y, p = ncol(X), S = diag(c(0, 0, rep(4, groups))))
}

test_that("the compiled products and sums of a sparse X equal the dense ones bit for bit", {
  fx <- sparse_fixture()
  X <- fx$X
  Xs <- fx$Xs
  n <- nrow(X)
  p <- fx$p
  w <- rep(1, n)
  off <- rep(0, n)
  set.seed(4)
  B <- matrix(rnorm(p * 70, sd = 0.2), p)
  # A coefficient that is not finite meets the zeros of its column: the
  # dense sum forms 0 * Inf = NaN in every such row, and so must the sparse.
  B[5, 3] <- Inf
  B[2, 9] <- NaN
  for (threads in c(1L, 4L)) {
    expect_identical(
      morvane:::sampling_log_posterior_batch_cpp(Xs, fx$S, B, fx$y, w, off, "poisson", 1, 1,
                                                 threads),
      morvane:::sampling_log_posterior_batch_cpp(X, fx$S, B, fx$y, w, off, "poisson", 1, 1,
                                                 threads),
      info = paste("threads", threads))
  }
  for (k in c(1, 3, 9)) {
    expect_identical(morvane:::exact_rows_product_cpp(Xs, B[, k]),
                     morvane:::exact_rows_product_cpp(X, B[, k]), info = paste("column", k))
    # The one-vector evaluator takes a dense X to the BLAS, whose order of
    # summation is the sparse one's only in the reference BLAS.
    expect_equal(morvane:::sampling_likelihood_cpp(Xs, B[, k], fx$y, w, off, "poisson", 1, 1,
                                                   TRUE),
                 morvane:::sampling_likelihood_cpp(X, B[, k], fx$y, w, off, "poisson", 1, 1,
                                                   TRUE), tolerance = 1e-13,
                 info = paste("column", k))
  }
  v <- rnorm(n)
  bad <- replace(v, 17, Inf)
  for (u in list(v, bad)) {
    expect_identical(morvane:::exact_cross_states_cpp(Xs, u, NULL),
                     morvane:::exact_cross_states_cpp(X, u, NULL))
    expect_identical(morvane:::exact_gram_cpp(Xs, abs(u)), morvane:::exact_gram_cpp(X, abs(u)))
    expect_identical(morvane:::exact_cross_states_cpp(Xs, NULL, abs(u)),
                     morvane:::exact_cross_states_cpp(X, NULL, abs(u)))
  }
  # An entry whose weighted value overflows poisons its whole column of the
  # dense Gram matrix through 0 * Inf.
  big <- replace(abs(v), 5, 1e308)
  Xb <- X
  group5 <- 2L + which(X[5, -(1:2)] != 0)
  Xb[5, group5] <- 10
  expect_identical(morvane:::exact_gram_cpp(methods::as(Xb, "CsparseMatrix"), big),
                   morvane:::exact_gram_cpp(Xb, big))
})

test_that("a sparse X gives the same draws for any threads, batch, segments and cores", {
  fx <- sparse_fixture()
  run <- function(X, seed = 8, ...) {
    set.seed(seed)
    suppressWarnings(mh_sample(X, fx$y, "poisson", S = fx$S, n_draws = 400, burnin = 50,
                               chains = 2, ...))
  }
  dense <- run(fx$X)
  expect_s4_class(dense$model$X, NA)
  cases <- list(
    list(),
    list(threads = 4L),
    list(batch = 1L),
    list(batch = 7L, threads = 2L),
    list(segments = 37L),
    list(cores = 2L, threads = 2L)
  )
  for (case in cases) {
    opts <- list(morvane.batch = case$batch, morvane.segment_iterations = case$segments)
    args <- case[setdiff(names(case), c("batch", "segments"))]
    sparse <- withr::with_options(opts, do.call(run, c(list(fx$Xs), args)))
    info <- paste(names(case), unlist(case), collapse = ", ")
    expect_identical(sparse$draws, dense$draws, info = info)
    expect_identical(sparse$accept, dense$accept, info = info)
    expect_identical(sparse$rw_accept, dense$rw_accept, info = info)
    expect_identical(sparse$proposal, dense$proposal, info = info)
    expect_identical(sparse$tuning$df, dense$tuning$df, info = info)
  }
  # The walk on, forced, with the t's df fixed: the kept predictors' path.
  walk_dense <- run(fx$X, df = 6, rw_scale = 0.05)
  walk_sparse <- run(fx$Xs, df = 6, rw_scale = 0.05, threads = 3L)
  expect_identical(walk_sparse$draws, walk_dense$draws)
  expect_gt(walk_dense$rw_accept[1], 0)
  # The result keeps the sparse matrix, and what is computed from it
  # afterwards matches the dense run's.
  sparse <- run(fx$Xs)
  expect_s4_class(sparse$model$X, "dgCMatrix")
  expect_identical(predict(sparse), predict(dense))
  expect_identical(fitted(sparse), fitted(dense))
})

test_that("other sparse classes are taken as a dgCMatrix, a malformed one is refused", {
  fx <- sparse_fixture(n = 300, groups = 10)
  run <- function(X) {
    set.seed(2)
    suppressWarnings(mh_sample(X, fx$y, "poisson", S = fx$S, mode = rep(0, fx$p),
                               V = diag(0.01, fx$p), df = 5, n_draws = 20, burnin = 0,
                               chains = 1))
  }
  triplet <- methods::as(fx$Xs, "TsparseMatrix")
  expect_identical(run(triplet)$draws, run(fx$X)$draws)

  broken <- fx$Xs
  broken@x[3] <- NA
  expect_error(run(broken), "`X` must not contain missing, NaN or infinite values.", fixed = TRUE)
  broken <- fx$Xs
  broken@i[2:3] <- broken@i[3:2]
  expect_error(run(broken), "`X` is not a valid sparse matrix (dgCMatrix)", fixed = TRUE)
  broken <- fx$Xs
  broken@p <- broken@p[-1]
  expect_error(run(broken), "`X` is not a valid sparse matrix (dgCMatrix)", fixed = TRUE)

  # The compiled routines check the slots themselves, whatever reaches them.
  routine <- function(X) {
    morvane:::sampling_likelihood_cpp(X, rep(0, fx$p), fx$y, rep(1, 300), rep(0, 300),
                                      "poisson", 1, 1, FALSE)
  }
  bad <- function(edit) {
    X <- fx$Xs
    edit(X)
  }
  cases <- list(
    list(function(X) { X@i[length(X@i)] <- 300L; X }, "has a row index outside 0 .. 299"),
    list(function(X) { X@i[2:3] <- X@i[3:2]; X }, "are not strictly ascending"),
    list(function(X) { X@p <- X@p[-1]; X }, "slot `p` must have one element more"),
    list(function(X) { X@p[3] <- X@p[2] - 1L; X }, "slot `p` must not decrease"),
    list(function(X) { X@x <- X@x[-1]; X }, "slots `i` and `x` must have as many elements"),
    list(function(X) { X@x[1] <- Inf; X }, "its values must not be missing, NaN or infinite"),
    list(function(X) { X@Dim <- c(300L, NA); X }, "`Dim` must be two whole numbers")
  )
  for (case in cases) {
    expect_error(routine(bad(case[[1]])), paste0("Invalid sparse model matrix: .*", case[[2]]),
                 info = case[[2]])
  }
  expect_error(
    mh_sample(fx$Xs, fx$y + 0.5, "gaussian", n_draws = 10, chains = 1),
    "A sparse `X` is sampled with a fixed scale", fixed = TRUE)
})

test_that("the memory check counts a sparse X's copy by rows, never a dense one", {
  dense <- morvane:::run_memory_bytes(100, 2, 1003, n = 1e4, walk = TRUE)
  sparse <- morvane:::run_memory_bytes(100, 2, 1003, n = 1e4, walk = TRUE, nnz = 4e4)
  expect_equal(sparse - dense, 2 * (12 * 4e4 + 8 * (1e4 + 1)))
  fx <- sparse_fixture(n = 300, groups = 10)
  # A limit that the run would meet but for the sparse matrix's copy.
  limit <- mean(c(morvane:::run_memory_bytes(10, 1, fx$p, 300, walk = TRUE),
                  morvane:::run_memory_bytes(10, 1, fx$p, 300, walk = TRUE,
                                             nnz = length(fx$Xs@x))))
  expect_error(
    withr::with_options(list(morvane.memory_limit = limit),
                        mh_sample(fx$Xs, fx$y, "poisson", S = fx$S, n_draws = 10, chains = 1)),
    "per chain for the sparse model matrix's copy by rows", fixed = TRUE)
})

test_that("mh_gam() builds a random-effect fit's matrix sparse and gives the dense build's draws", {
  skip_if_not_installed("mgcv")
  set.seed(12)
  n <- 2000
  d <- data.frame(x = runif(n), g = factor(sample(200, n, TRUE)))
  d$y <- stats::rpois(n, exp(0.3 + sin(2 * pi * d$x) + rnorm(200, sd = 0.4)[d$g]))
  fit <- mgcv::gam(y ~ s(x, k = 6) + s(g, bs = "re"), family = poisson, data = d,
                   method = "REML")
  # 2000 x 206 entries, about 3 % of them non-zero: sparse by density.
  inp <- mh_gam_inputs(fit)
  expect_s4_class(inp$X, "dgCMatrix")
  dense_inp <- withr::with_options(list(morvane.gam_sparse = FALSE), mh_gam_inputs(fit))
  expect_true(is.matrix(dense_inp$X))
  expect_identical(as.matrix(inp$X), structure(dense_inp$X, model.offset = NULL))
  run <- function(sparse, ...) {
    withr::with_options(list(morvane.gam_sparse = sparse), {
      set.seed(21)
      suppressWarnings(mh_gam(fit, n_draws = 300, burnin = 50, chains = 2, ...))
    })
  }
  dense <- run(FALSE)
  for (threads in c(1L, 3L)) {
    sparse <- run(TRUE, threads = threads)
    expect_identical(sparse$draws, dense$draws, info = paste("threads", threads))
    expect_identical(sparse$accept, dense$accept)
  }
  expect_s4_class(sparse$model$X, "dgCMatrix")
  # A coefficient mgcv fixed at zero comes back as a zero column of the
  # kept sparse matrix, as of the dense one.
  d$x2 <- 2 * d$x
  aliased <- mgcv::gam(y ~ x + x2 + s(g, bs = "re"), family = poisson, data = d,
                       method = "REML")
  fixed_dense <- withr::with_options(list(morvane.gam_sparse = FALSE), {
    set.seed(2)
    suppressWarnings(mh_gam(aliased, n_draws = 50, chains = 1))
  })
  fixed_sparse <- withr::with_options(list(morvane.gam_sparse = TRUE), {
    set.seed(2)
    suppressWarnings(mh_gam(aliased, n_draws = 50, chains = 1))
  })
  expect_identical(fixed_sparse$fixed, "x")
  expect_identical(fixed_sparse$draws, fixed_dense$draws)
  expect_s4_class(fixed_sparse$model$X, "dgCMatrix")
  expect_identical(as.matrix(fixed_sparse$model$X), fixed_dense$model$X)
  # Built a block of rows at a time, the sparse matrix holds the dense
  # one's values, also for an offset, `by` factors and "fs" smooths.
  d$f <- factor(sample(3, n, TRUE))
  d$h <- factor(sample(8, n, TRUE))
  d$t <- rexp(n)
  wide <- mgcv::gam(y ~ f + s(x, by = f, k = 5) + s(x, h, bs = "fs", k = 3) + offset(log(t)),
                    family = poisson, data = d)
  p <- length(stats::coef(wide))
  blocks <- withr::with_options(list(morvane.gam_sparse = TRUE),
                                morvane:::gam_sparse_rows(wide, p, block = 300L))
  expect_s4_class(blocks, "dgCMatrix")
  whole <- stats::predict(wide, type = "lpmatrix")
  expect_identical(as.vector(as.matrix(blocks)), as.vector(whole))
  expect_identical(dimnames(blocks), dimnames(whole))
  # A small or dense fit stays dense.
  small <- mgcv::gam(y ~ s(x, k = 6), family = poisson, data = d[1:200, ])
  expect_true(is.matrix(mh_gam_inputs(small)$X))
})

test_that("family_loglik() takes a sparse X, with the dense X's value and gradient", {
  fx <- sparse_fixture(n = 400, groups = 12)
  beta <- seq(-0.3, 0.3, length.out = fx$p)
  for (family in c("poisson", "gaussian")) {
    # Identical with the reference BLAS, to rounding with another.
    expect_equal(family_loglik(fx$Xs, beta, fx$y, family),
                 family_loglik(fx$X, beta, fx$y, family), tolerance = 1e-13, info = family)
  }
})

test_that("a PSOCK cluster samples a sparse X without the Matrix package on its nodes", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(stop_cluster_fully(cl), add = TRUE)
  if (!all(unlist(parallel::clusterCall(cl, requireNamespace, "morvane", quietly = TRUE)))) {
    skip("the cluster's workers cannot find an installed morvane")
  }
  fx <- sparse_fixture(n = 800, groups = 30)
  run <- function(X, ...) {
    set.seed(3)
    suppressWarnings(mh_sample(X, fx$y, "poisson", S = fx$S, n_draws = 200, chains = 2, ...))
  }
  expect_identical(run(fx$Xs, cl = cl)$draws, run(fx$X)$draws)
  # The nodes read the slots themselves: nothing there needs Matrix.
  expect_false(any(unlist(parallel::clusterCall(cl, function() {
    "Matrix" %in% loadedNamespaces()
  }))))
})
