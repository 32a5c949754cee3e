# Rows sharded over the nodes of local PSOCK clusters: the draws, the mode
# and V, the acceptance rates and the final .Random.seed must be those of
# one process holding all the rows, whatever the nodes and the split; bad
# shards are refused before sampling; a dead node, a hung node and an
# interrupt leave R (and, for the interrupt, the cluster) usable.

shard_fixture <- function(family, n = 240, seed = 11) {
  set.seed(seed)
  X <- cbind("(Intercept)" = 1, a = rnorm(n), b = runif(n, -1, 1))
  eta <- drop(X %*% c(0.2, 0.4, -0.3))
  w <- rep(c(1, 2, 0.5), length.out = n)
  off <- rep(c(0, 0.1), length.out = n)
  y <- switch(family,
    gaussian = eta + off + rnorm(n, sd = 0.7),
    poisson = rpois(n, exp(eta + off)),
    binomial = rbinom(n, 3, plogis(eta + off)) / 3,
    gamma = rgamma(n, shape = 2, rate = 2 / exp(eta + off)),
    nb = rnbinom(n, size = 3, mu = exp(eta + off)))
  if (family == "binomial") w <- rep(3, n)
  list(X = X, y = y, weights = w, offset = off,
       scale = switch(family, gaussian = 0.5, gamma = 0.5, 1),
       theta = if (family == "nb") 3)
}

# R CMD check --as-cran allows two worker processes: there the cases of
# three nodes are left to the ordinary run of the tests.
most_nodes <- local({
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  if (nzchar(limit) && limit != "false") 2L else 3L
})

local({
  cl3 <- parallel::makePSOCKcluster(most_nodes)
  on.exit(parallel::stopCluster(cl3), add = TRUE)

  # nodes: the first `nodes` nodes of cl3; rows: NULL (even) or the counts.
  cases <- list(
    list(family = "poisson", nodes = 1, rows = NULL, walk = FALSE, df = NULL),
    list(family = "poisson", nodes = 3, rows = c(7, 200, 33), walk = TRUE, df = NULL),
    list(family = "gaussian", nodes = 2, rows = c(1, 239), walk = FALSE, df = NULL),
    list(family = "gaussian", nodes = 3, rows = NULL, walk = TRUE, df = 8),
    list(family = "binomial", nodes = 2, rows = c(120, 120), walk = TRUE, df = NULL),
    list(family = "binomial", nodes = 3, rows = c(0, 100, 140), walk = FALSE, df = NULL),
    list(family = "gamma", nodes = 3, rows = c(50, 50, 140), walk = FALSE, df = NULL),
    list(family = "gamma", nodes = 2, rows = NULL, walk = TRUE, df = 12),
    list(family = "nb", nodes = 2, rows = c(239, 1), walk = FALSE, df = NULL),
    list(family = "nb", nodes = 3, rows = c(80, 60, 100), walk = TRUE, df = NULL))

  test_that("sharded runs give the draws, rates, proposal and seed of one process", {
    for (cs in Filter(function(cs) cs$nodes <= most_nodes, cases)) {
      fx <- shard_fixture(cs$family)
      cl <- cl3[seq_len(cs$nodes)]
      sh <- shard_data(cl, X = fx$X, y = fx$y, weights = fx$weights, offset = fx$offset,
                       rows = cs$rows)
      label <- sprintf("%s on %d nodes, rows %s, walk %s", cs$family, cs$nodes,
                       paste(cs$rows, collapse = "/"), cs$walk)
      run <- function(X, y = NULL, weights = NULL, offset = NULL) {
        set.seed(42)
        fit <- suppressWarnings(mh_sample(
          X, y, cs$family, weights = weights, offset = offset, scale = fx$scale,
          theta = fx$theta, n_draws = 40, burnin = 10, chains = 2, df = cs$df,
          rw_scale = if (cs$walk) 0.4 else 0, progress = FALSE))
        list(fit = fit, seed = .Random.seed)
      }
      here <- run(fx$X, fx$y, fx$weights, fx$offset)
      there <- run(sh)
      expect_identical(there$fit$draws, here$fit$draws, label = label)
      expect_identical(there$fit$accept, here$fit$accept, label = label)
      expect_identical(there$fit$rw_accept, here$fit$rw_accept, label = label)
      expect_identical(there$fit$proposal, here$fit$proposal, label = label)
      expect_identical(there$fit$tuning$df, here$fit$tuning$df, label = label)
      expect_identical(there$seed, here$seed, label = label)
      shard_drop(sh)
    }
  })

  test_that("shards loaded on the nodes give the same run, and the handle prints them", {
    skip_if(most_nodes < 3L, "three worker processes are not allowed here")
    fx <- shard_fixture("poisson")
    saveRDS(fx, f <- tempfile(fileext = ".rds"))
    on.exit(unlink(f))
    sh <- shard_data(cl3, load = function(node, nodes, path) {
      d <- readRDS(path)
      idx <- which(rep(seq_len(nodes), length.out = nrow(d$X)) == node)
      list(X = d$X[idx, , drop = FALSE], y = d$y[idx], weights = d$weights[idx],
           offset = d$offset[idx])
    }, path = f)
    expect_output(print(sh), "3 nodes: 240 rows, 3 columns")
    expect_output(print(sh), "node 3 \\(process [0-9]+ on .*\\): 80 rows")
    set.seed(3)
    a <- suppressWarnings(mh_sample(sh, family = "poisson", n_draws = 30, chains = 1))
    # The same rows in another order: the sums are the same, so are the draws.
    idx <- order(rep(1:3, length.out = 240))
    set.seed(3)
    b <- suppressWarnings(mh_sample(fx$X[idx, ], fx$y[idx], "poisson",
                                    weights = fx$weights[idx], offset = fx$offset[idx],
                                    n_draws = 30, chains = 1))
    expect_identical(a$draws, b$draws)
    expect_error(predict(a), "sharded over the nodes")
    if (requireNamespace("rstantools", quietly = TRUE)) {
      expect_error(rstantools::log_lik(a), "need the data")
      expect_error(rstantools::posterior_predict(a), "need the data")
    }
    shard_drop(sh)
  })

  test_that("bad shards are refused naming the node and the first bad row", {
    skip_if(most_nodes < 3L, "three worker processes are not allowed here")
    fx <- shard_fixture("poisson", n = 30)
    bad_X <- fx$X
    bad_X[c(17, 25), 2] <- c(NA, Inf)
    expect_error(shard_data(cl3, X = bad_X, y = fx$y, rows = c(10, 10, 10)),
                 "node 2 \\(process [0-9]+ on .*\\) is refused: `X` .* row 7 of the shard")
    neg_w <- fx$weights
    neg_w[23] <- -1
    expect_error(shard_data(cl3, X = fx$X, y = fx$y, weights = neg_w, rows = c(10, 10, 10)),
                 "node 3 .* `weights` is negative in row 3 of the shard")
    na_y <- fx$y
    na_y[4] <- NA
    expect_error(shard_data(cl3, X = fx$X, y = na_y), "node 1 .* `y` .* row 4 of the shard")
    loaders <- list(
      width = function(node, nodes) {
        list(X = matrix(1, 5, if (node == 2) 3 else 2), y = rep(1, 5))
      },
      names = function(node, nodes) {
        X <- matrix(1, 5, 2, dimnames = list(NULL, c("a", if (node == 3) "c" else "b")))
        list(X = X, y = rep(1, 5))
      },
      length = function(node, nodes) list(X = matrix(1, 5, 2), y = rep(1, 4 + (node == 1))),
      fails = function(node, nodes) {
        if (node == 2) stop("no such file")
        list(X = matrix(1, 5, 2), y = rep(1, 5))
      },
      empty = function(node, nodes) list(X = matrix(1, 5, 2)))
    expect_error(shard_data(cl3, load = loaders$width), "node 1 .* has 2 and node 2 .* has 3")
    expect_error(shard_data(cl3, load = loaders$names),
                 "names of the columns.*\"a\", \"b\" and node 3 .*\"a\", \"c\"")
    expect_error(shard_data(cl3, load = loaders$length), "node 2 .* `y` has 4 elements")
    expect_error(shard_data(cl3, load = loaders$fails),
                 "node 2 .* `load` failed there: no such file")
    expect_error(shard_data(cl3, load = loaders$empty), "node 1 .* a list without `y`")
    # The family's checks come on the nodes, before anything is sampled.
    y <- fx$y
    y[c(22, 28)] <- c(-1, 2.5)
    sh <- shard_data(cl3, X = fx$X, y = y, rows = c(10, 10, 10))
    expect_error(mh_sample(sh, family = "poisson", n_draws = 10),
                 "node 3 .* row 2 of the shard is -1")
    expect_error(mh_sample(sh, fx$y, family = "poisson"), "`y` is taken from the shards")
    expect_error(mh_sample(sh, family = "gaussian"), "not available for sharded rows")
    shard_drop(sh)
    # The cluster is still usable after all of these.
    sh <- shard_data(cl3, X = fx$X, y = fx$y)
    expect_s3_class(sh, "morvane_shards")
    shard_drop(sh)
  })
})

test_that("the mode search's sums do not depend on how the rows are split", {
  for (family in c("gaussian", "poisson", "binomial", "gamma", "nb")) {
    fx <- shard_fixture(family, n = 500, seed = 5)
    S <- diag(c(0, 0.5, 0.5))
    pieces_of <- function(ends) {
      starts <- c(1, utils::head(ends, -1) + 1)
      parts <- lapply(seq_along(ends), function(i) {
        idx <- if (ends[i] >= starts[i]) starts[i]:ends[i] else integer()
        list(X = fx$X[idx, , drop = FALSE], y = fx$y[idx], weights = fx$weights[idx],
             offset = fx$offset[idx])
      })
      morvane:::mode_ops(function(what, beta, kind) {
        lapply(parts, morvane:::mode_piece, what = what, beta = beta, kind = kind,
               family = family, scale = fx$scale, theta = fx$theta)
      }, 3L, S, fx$scale)
    }
    whole <- morvane:::family_mode(fx$X, fx$y, S, fx$weights, fx$offset, family, fx$scale,
                                   fx$theta)
    for (ends in list(c(1, 500), c(100, 100, 333, 500), c(499, 500))) {
      split <- morvane:::mode_search(pieces_of(ends), 3L, S, family)
      expect_identical(split, whole, label = paste(family, paste(ends, collapse = "/")))
    }
    # And it is the mode: the penalised gradient vanishes there.
    g <- morvane:::penalised_log_posterior(fx$X, S, whole$mode, fx$y, fx$weights, fx$offset,
                                           family, fx$scale, fx$theta, TRUE)$gradient
    expect_lt(max(abs(g)), 1e-6)
  }
})

# A node that dies or stops answering, and an interrupt: each on a cluster
# of its own, since a dead or hung node leaves its cluster unusable.
skip_if_not(.Platform$OS.type == "unix")

long_run <- function(sh, ...) {
  mh_sample(sh, family = "poisson", n_draws = 2e5, burnin = 10, chains = 1, df = 10,
            rw_scale = 0.5, progress = FALSE, ...)
}

collect_warnings <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# A run that loses a node: it ends with the draws so far and a warning that
# names the node, or, on a machine slow enough that no segment was complete
# by then, with the node's error.
lost_node_run <- function(expr) {
  got <- tryCatch(collect_warnings(expr), morvane_shard_error = function(e) e)
  if (inherits(got, "error")) return(list(kept = FALSE, message = conditionMessage(got)))
  c(got, list(kept = TRUE, message = got$warnings[1L]))
}

with_signal <- function(pid, signal, delay, f) {
  force(pid) # here, not in the child
  child <- parallel::mcparallel({
    Sys.sleep(delay)
    tools::pskill(pid, signal)
  }, silent = TRUE)
  on.exit(parallel::mccollect(child, wait = TRUE))
  f()
}

test_that("a killed node is reported, named, the draws so far kept, its cluster refused", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE))
  fx <- shard_fixture("poisson", n = 2000)
  sh <- shard_data(cl, X = fx$X, y = fx$y)
  pid <- sh$nodes[[2]]$pid
  got <- lost_node_run(with_signal(pid, tools::SIGKILL, 2, function() long_run(sh)))
  expect_match(got$message,
               sprintf("node 2 \\(process %s on .*\\) of the shards stopped responding", pid))
  if (got$kept) {
    expect_match(got$warnings[2L], "returning [0-9]+ of the 200000 draws")
    expect_true(isTRUE(got$value$incomplete))
    expect_gt(nrow(got$value$draws), 0)
  }
  expect_error(mh_sample(sh, family = "poisson", n_draws = 10), "died or hung earlier")
  # Lost before any draw: the run stops with the node's error.
  cl2 <- parallel::makePSOCKcluster(2)
  on.exit(try(parallel::stopCluster(cl2), silent = TRUE), add = TRUE)
  sh2 <- shard_data(cl2, X = fx$X, y = fx$y)
  tools::pskill(sh2$nodes[[1]]$pid, tools::SIGKILL)
  expect_error(mh_sample(sh2, family = "poisson", n_draws = 10),
               class = "morvane_shard_error", "node 1 .* stopped responding")
})

test_that("a node that stops answering is reported after hang_seconds", {
  cl <- parallel::makePSOCKcluster(2)
  fx <- shard_fixture("poisson", n = 2000)
  sh <- shard_data(cl, X = fx$X, y = fx$y)
  pid <- sh$nodes[[1]]$pid
  on.exit({
    tools::pskill(pid, tools::SIGKILL)
    try(parallel::stopCluster(cl), silent = TRUE)
  })
  got <- lost_node_run(with_signal(pid, tools::SIGSTOP, 2, function() {
    long_run(sh, hang_seconds = 1)
  }))
  expect_match(got$message,
               "node 1 \\(process [0-9]+ on .*\\) of the shards gave no answer within 1 seconds")
  if (got$kept) expect_true(isTRUE(got$value$incomplete))
})

test_that("an interrupt returns the draws so far and leaves the cluster usable", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  fx <- shard_fixture("poisson", n = 2000)
  sh <- shard_data(cl, X = fx$X, y = fx$y)
  fit <- NULL
  early <- FALSE
  # On a machine slow enough (a memcheck run) the interrupt can come before
  # the first segment is complete: the run then passes R's interrupt on.
  tryCatch(expect_warning(
    fit <- with_signal(Sys.getpid(), tools::SIGINT, 1.5, function() long_run(sh)),
    "The run was interrupted: returning [0-9]+ of the 200000 draws"),
    interrupt = function(cnd) early <<- TRUE)
  if (early) skip("the interrupt came before the first segment was complete")
  expect_gt(nrow(fit$draws), 0)
  expect_lt(nrow(fit$draws), 2e5)
  set.seed(9)
  a <- suppressWarnings(mh_sample(sh, family = "poisson", n_draws = 30, chains = 2))
  set.seed(9)
  b <- suppressWarnings(mh_sample(fx$X, fx$y, "poisson", n_draws = 30, chains = 2))
  expect_identical(a$draws, b$draws)
})
