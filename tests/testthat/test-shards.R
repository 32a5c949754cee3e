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
  # With the walk on the runs are long enough (610 iterations a chain) for
  # the predictors kept on the nodes to be rebuilt, at segment starts and
  # within segments; `passes` holds the kept predictors back here, and so
  # on the nodes, which then walk by passes.
  cases <- list(
    list(family = "poisson", nodes = 1, rows = NULL, walk = FALSE, df = NULL),
    list(family = "poisson", nodes = 3, rows = c(7, 200, 33), walk = TRUE, df = NULL),
    list(family = "poisson", nodes = 2, rows = c(100, 140), walk = TRUE, df = NULL,
         passes = TRUE),
    list(family = "gaussian", nodes = 2, rows = c(1, 239), walk = FALSE, df = NULL),
    list(family = "gaussian", nodes = 3, rows = NULL, walk = TRUE, df = 8),
    list(family = "binomial", nodes = 2, rows = c(120, 120), walk = TRUE, df = NULL),
    list(family = "binomial", nodes = 3, rows = c(0, 100, 140), walk = FALSE, df = NULL),
    list(family = "gamma", nodes = 3, rows = c(50, 50, 140), walk = FALSE, df = NULL),
    list(family = "gamma", nodes = 3, rows = c(0, 1, 239), walk = TRUE, df = 12),
    list(family = "nb", nodes = 2, rows = c(239, 1), walk = FALSE, df = NULL),
    list(family = "nb", nodes = 3, rows = c(80, 60, 100), walk = TRUE, df = NULL))

  # What the walk of the latest run on each node answered (see
  # shard_walk_counts_cpp): NULL where it walked by passes.
  node_walks <- function(sh) {
    parallel::clusterCall(sh$cl, function(id) {
      morvane:::shard_store[[id]]$evaluators$last_walk
    }, sh$id)
  }

  test_that("sharded runs give the draws, rates, proposal and seed of one process", {
    for (cs in Filter(function(cs) cs$nodes <= most_nodes, cases)) {
      fx <- shard_fixture(cs$family)
      cl <- cl3[seq_len(cs$nodes)]
      sh <- shard_data(cl, X = fx$X, y = fx$y, weights = fx$weights, offset = fx$offset,
                       rows = cs$rows)
      label <- sprintf("%s on %d nodes, rows %s, walk %s", cs$family, cs$nodes,
                       paste(cs$rows, collapse = "/"), cs$walk)
      if (isTRUE(cs$passes)) {
        old_cap <- morvane:::predictor_memory_cap_cpp(0)
        on.exit(morvane:::predictor_memory_cap_cpp(old_cap), add = TRUE)
      }
      n_draws <- if (cs$walk) 600 else 40
      run <- function(X, y = NULL, weights = NULL, offset = NULL) {
        set.seed(42)
        fit <- suppressWarnings(mh_sample(
          X, y, cs$family, weights = weights, offset = offset, scale = fx$scale,
          theta = fx$theta, n_draws = n_draws, burnin = 10, chains = 2, df = cs$df,
          rw_scale = if (cs$walk) 0.4 else 0, progress = FALSE))
        list(fit = fit, seed = .Random.seed)
      }
      here <- run(fx$X, fx$y, fx$weights, fx$offset)
      there <- run(sh)
      walks <- node_walks(sh)
      if (isTRUE(cs$passes)) morvane:::predictor_memory_cap_cpp(old_cap)
      if (cs$walk && !isTRUE(cs$passes)) {
        # Every iteration of both chains walked once on every node, and
        # each chain rebuilt its predictors before iterations 1, 257 and
        # 513, at the start of a segment or within one.
        for (counts in walks) {
          expect_equal(counts[3] + counts[4], 2 * 610, label = label)
          expect_equal(counts[1] + counts[4], 2 * 3, label = label)
        }
      } else {
        expect_true(all(vapply(walks, is.null, logical(1))), label = label)
      }
      expect_identical(there$fit$draws, here$fit$draws, label = label)
      expect_identical(there$fit$accept, here$fit$accept, label = label)
      expect_identical(there$fit$rw_accept, here$fit$rw_accept, label = label)
      expect_identical(there$fit$proposal, here$fit$proposal, label = label)
      expect_identical(there$fit$tuning$df, here$fit$tuning$df, label = label)
      expect_identical(there$seed, here$seed, label = label)
      shard_drop(sh)
    }
  })

  test_that("a sampled scale on shards gives the run of the gathered rows", {
    # The totals, the mode search and every log posterior come from exact
    # sums over the nodes, so the split cannot show in any of them.
    scale_cases <- list(
      list(family = "gaussian", nodes = 1, rows = NULL, walk = TRUE),
      list(family = "gaussian", nodes = 3, rows = c(7, 200, 33), walk = TRUE),
      list(family = "gaussian", nodes = 2, rows = c(1, 239), walk = FALSE),
      list(family = "gamma", nodes = 3, rows = c(0, 1, 239), walk = TRUE),
      list(family = "gamma", nodes = 2, rows = c(120, 120), walk = TRUE, passes = TRUE))
    for (cs in Filter(function(cs) cs$nodes <= most_nodes, scale_cases)) {
      fx <- shard_fixture(cs$family)
      sh <- shard_data(cl3[seq_len(cs$nodes)], X = fx$X, y = fx$y, weights = fx$weights,
                       offset = fx$offset, rows = cs$rows)
      label <- sprintf("%s on %d nodes, rows %s, walk %s", cs$family, cs$nodes,
                       paste(cs$rows, collapse = "/"), cs$walk)
      if (isTRUE(cs$passes)) {
        old_cap <- morvane:::predictor_memory_cap_cpp(0)
        on.exit(morvane:::predictor_memory_cap_cpp(old_cap), add = TRUE)
      }
      run <- function(X, y = NULL, weights = NULL, offset = NULL, S = NULL) {
        set.seed(42)
        fit <- suppressWarnings(mh_sample(
          X, y, cs$family, weights = weights, offset = offset, S = S,
          n_draws = if (cs$walk) 600 else 40, burnin = 10, chains = 2,
          rw_scale = if (cs$walk) 0.4 else 0, progress = FALSE))
        list(draws = fit$draws, accept = fit$accept, rw = fit$rw_accept,
             scale = fit$settings$scale, seed = .Random.seed)
      }
      here <- run(fx$X, fx$y, fx$weights, fx$offset)
      there <- run(sh)
      if (isTRUE(cs$passes)) morvane:::predictor_memory_cap_cpp(old_cap)
      expect_identical(colnames(there$draws),
                       c(colnames(fx$X), if (cs$family == "gaussian") "sigma" else "shape"))
      expect_identical(there, here, label = label)
      if (cs$nodes == 3) {
        # A prior on the coefficients.
        S <- diag(c(0, 0.5, 0.5))
        expect_identical(run(sh, S = S), run(fx$X, fx$y, fx$weights, fx$offset, S = S),
                         label = paste(label, "with S"))
      }
      shard_drop(sh)
    }
  })

  test_that("each node's connection to the master sends its answers at once", {
    # One TCP socket per node leads to the master's port, and has Nagle's
    # algorithm switched off (shard_data() did it already; it is done again).
    skip_if_not(.Platform$OS.type == "unix")
    got <- parallel::clusterCall(cl3, function() morvane:::shard_node_no_delay())
    expect_identical(unlist(got), rep(1L, most_nodes))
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
    # also with the scale sampled
    expect_error(mh_sample(sh, family = "gamma", n_draws = 10),
                 "node 1 .* positive values for family \"gamma\"; row [0-9]+ of the shard is 0")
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

test_that("the walk kept on parts of the rows is the walk of one process, rebuilds included", {
  # The nodes' half of the walk driven here, over parts of the rows, for
  # one long segment: rebuilds within batches, after t proposals taken and
  # refused, and batches of another length than the one process's.
  # One batch of at most 7 up to each interrupt poll (every 256 iterations).
  batches <- 0
  first <- 1
  while (first <= 1500) {
    first <- first + min(7, 1501 - first, (first %/% 256 + 1) * 256 - first)
    batches <- batches + 1
  }
  rewalks <- 0
  for (family in c("poisson", "binomial", "gamma", "nb")) {
    fx <- shard_fixture(family, n = 300, seed = 2)
    theta <- if (is.null(fx$theta)) 0 else fx$theta
    S <- diag(c(0, 0.5, 0.5))
    found <- morvane:::family_mode(fx$X, fx$y, S, fx$weights, fx$offset, family, fx$scale,
                                   fx$theta)
    mode <- found$mode
    R <- chol(2 * found$V)
    for (ends in list(300, c(0, 120, 300), c(1, 299, 300))) {
      starts <- c(1, utils::head(ends, -1) + 1)
      walks <- lapply(seq_along(ends), function(i) {
        idx <- if (ends[i] >= starts[i]) starts[i]:ends[i] else integer()
        morvane:::shard_walk_cpp(fx$X[idx, , drop = FALSE], fx$y[idx], fx$weights[idx],
                                 fx$offset[idx], family, fx$scale, theta, 7L, 2L)
      })
      label <- paste(family, paste(ends, collapse = "/"))
      set.seed(5)
      there <- morvane:::sampling_mh_sharded_cpp(
        S, mode, R, mode, fx$scale, 1500L, 0L, 1L, 4, 0.3, 32L,
        function(B) stop("no pass is made"), 7L,
        function(msg) lapply(walks, morvane:::shard_walk_step_cpp, message = msg))
      there_seed <- .Random.seed
      set.seed(5)
      here <- morvane:::sampling_mh_blocked_cpp(fx$X, S, mode, R, mode, fx$y, fx$weights,
                                                fx$offset, family, fx$scale, theta,
                                                1500L, 0L, 1L, 4, 0.3, 1L, 32L)
      expect_identical(there, here, label = label)
      expect_identical(there_seed, .Random.seed, label = label)
      counts <- morvane:::shard_walk_counts_cpp(walks[[1]])
      expect_equal(counts[1:4], c(1, batches, 1500 - 5, 5), label = label)
      rewalks <- rewalks + counts[5]
    }
  }
  # Rebuilds after a taken t proposal (the walk formed again) and after a
  # refused one, both seen above.
  expect_gt(rewalks, 0)
  expect_lt(rewalks, 4 * 3 * 5)
  # A message that does not follow from the walk's state is refused.
  expect_error(morvane:::shard_walk_step_cpp(walks[[2]], c(2, 0, 0, 0, 0)), "out of step")
  expect_error(morvane:::shard_walk_step_cpp(walks[[2]], c(1, 1, 0, 0, 0)), "out of step")
  # So is an iteration or batch size that is no int at all.
  for (k in c(NaN, Inf, -Inf, 1e10, -1e10, 2^31)) {
    for (code in 1:3) {
      expect_error(morvane:::shard_walk_step_cpp(walks[[2]], c(code, k, 0, 0, 0)), "out of step",
                   info = paste(code, k))
    }
  }
  # A row count beyond any vector's is refused, not cast.
  expect_error(morvane:::kept_walk_batch_cpp(Inf, 2, 4), "Invalid kept walk inputs.",
               fixed = TRUE)
  expect_identical(morvane:::kept_walk_batch_cpp(100, 2, 4), 4L)
})

# A node that dies or stops answering, and an interrupt: each on a cluster
# of its own, since a dead or hung node leaves its cluster unusable.
skip_if_not(.Platform$OS.type == "unix")

long_run <- function(sh, ...) {
  mh_sample(sh, family = "poisson", n_draws = 2e5, burnin = 10, chains = 1, df = 10,
            rw_scale = 0.5, progress = FALSE, ...)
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
  on.exit(stop_cluster_fully(cl))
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
  on.exit(stop_cluster_fully(cl2), add = TRUE)
  sh2 <- shard_data(cl2, X = fx$X, y = fx$y)
  tools::pskill(sh2$nodes[[1]]$pid, tools::SIGKILL)
  expect_error(mh_sample(sh2, family = "poisson", n_draws = 10),
               class = "morvane_shard_error", "node 1 .* stopped responding")
})

test_that("a node that stops answering is reported within seconds, or after hang_seconds", {
  fx <- shard_fixture("poisson", n = 2000)
  # By default a stopped node is reported a few seconds after the request
  # it leaves unanswered (the bound used to be 60 seconds); `hang_seconds`
  # fixes the bound instead.
  stopped_run <- function(hang) {
    cl <- parallel::makePSOCKcluster(2)
    sh <- shard_data(cl, X = fx$X, y = fx$y)
    pid <- sh$nodes[[1]]$pid
    on.exit({
      tools::pskill(pid, tools::SIGKILL)
      stop_cluster_fully(cl)
    })
    lost_node_run(with_signal(pid, tools::SIGSTOP, 2, function() {
      long_run(sh, hang_seconds = hang)
    }))
  }
  for (hang in list(NULL, 2)) {
    got <- stopped_run(hang)
    expect_match(got$message, paste0(
      "node 1 \\(process [0-9]+ on .*\\) of the shards gave no answer within ",
      if (is.null(hang)) "[0-9.]+" else "2", " seconds"))
    if (got$kept) expect_true(isTRUE(got$value$incomplete))
    if (is.null(hang)) {
      # The bound the run applied, from its message: the floor of a few
      # seconds on data this small, not the 60 seconds of a fixed default.
      bound <- as.numeric(sub(".* gave no answer within ([0-9.]+) seconds.*", "\\1",
                              got$message))
      expect_gte(bound, 5)
      expect_lt(bound, 60)
    }
  }
})

test_that("a node stopped halfway through an answer is reported, not waited for", {
  # A stand-in for a node: a process that connects as a node does, writes
  # the first half of an answer and stops there.
  port <- 11000L + sample.int(900L, 1L)
  child <- parallel::mcparallel({
    for (i in 1:50) {
      con <- tryCatch(socketConnection("localhost", port, blocking = TRUE, open = "a+b"),
                      error = function(e) NULL, warning = function(w) NULL)
      if (!is.null(con)) break
      Sys.sleep(0.1)
    }
    answer <- serialize(list(type = "VALUE", value = runif(1e4), success = TRUE), NULL)
    writeBin(answer[seq_len(length(answer) %/% 2)], con)
    Sys.sleep(30)
  }, silent = TRUE)
  on.exit({
    tools::pskill(child$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(child, wait = TRUE))
  })
  con <- socketConnection(port = port, server = TRUE, blocking = TRUE, open = "a+b",
                          timeout = 20)
  on.exit(try(close(con), silent = TRUE), add = TRUE, after = FALSE)
  cl <- structure(list(structure(list(con = con, host = "localhost", rank = 1L),
                                 class = "SOCKnode")),
                  class = c("SOCKcluster", "cluster"))
  sh <- list(cl = cl, id = "half-answer", nodes = NULL)
  started <- proc.time()[[3L]]
  expect_error(morvane:::shard_round(sh, "shard_node_drop", list(list("x")), bound = 1),
               "node 1 of the shards gave no answer within 1 seconds",
               class = "morvane_shard_lost")
  expect_lt(proc.time()[[3L]] - started, 15)
  # Its connection, in the middle of a message, was closed.
  expect_error(close(con), "invalid connection")
})

test_that("the bound for an answer follows the slowest answers seen, never below a floor", {
  sh <- list(id = "timing-test")
  on.exit(rm(list = "timing-test", envir = morvane:::shard_timing))
  bound <- function(kind, units = 1) morvane:::shard_deadline_seconds(sh, kind, units)
  record <- function(kind, units, seconds) {
    morvane:::shard_record_timing(sh, kind, units, seconds)
  }
  expect_equal(bound("walk step"), 60) # nothing known of these shards
  record("shard_node_put", 1, 0.5)
  record("walk step", 1, 0.001)
  record("walk batch", 32, 2)
  record("walk batch", 7, 0.1)
  cases <- list(
    list("walk step", 1, 5),       # fast answers: the floor
    list("walk batch", 32, 40),    # 20 times the slowest
    list("walk batch", 64, 80),    # more pairs: the slowest per pair
    list("walk batch", 1, 40),     # fewer: never less than the slowest whole
    list("walk rebuild", 1, 40))   # not seen yet: 20 times the slowest of any kind
  for (cs in cases) {
    expect_equal(bound(cs[[1]], cs[[2]]), cs[[3]], label = paste(cs[[1]], cs[[2]]))
  }
})

test_that("an interrupt returns the draws so far and leaves the cluster usable", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE))
  # The round in flight at the interrupt is waited for until it is read (a
  # loaded machine can pause a node for longer than the default wait).
  old <- options(morvane.interrupt_wait = 60)
  on.exit(options(old), add = TRUE)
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

test_that("a cluster that lists one node twice is refused before it gets two shards", {
  cl <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cl))
  fx <- shard_fixture("poisson")
  expect_error(shard_data(cl[c(1, 1)], X = fx$X, y = fx$y),
               "^`cl` lists one worker twice: its workers 1 and 2 are the same connection")
  expect_identical(parallel::clusterCall(cl, function() 2), list(2))
})

# Rows read on the nodes, node 2 taking `seconds` first and then leaving a
# mark in `dir`.
slow_load <- function(node, nodes, data, seconds, dir) {
  if (node == 2) {
    Sys.sleep(seconds)
    file.create(file.path(dir, "loaded"))
  }
  rows <- if (node == 1) 1:120 else 121:240
  list(X = data$X[rows, ], y = data$y[rows])
}

test_that("a node given up for a late answer has its connection closed, so no one reads it", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(stop_cluster_fully(cl))
  old <- options(morvane.shard_load_seconds = 2)
  on.exit(options(old), add = TRUE)
  dir <- tempfile()
  dir.create(dir)
  expect_error(shard_data(cl, slow_load, data = shard_fixture("poisson"), seconds = 6,
                          dir = dir),
               "node 2 .*of the shards gave no answer within 2 seconds",
               class = "morvane_shard_lost")
  # Its late answer would otherwise be taken as its value of the next call.
  expect_error(parallel::clusterEvalQ(cl, 1 + 1))
})

test_that("an interrupt during a long request is taken at once, not after the round", {
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(stop_cluster_fully(cl))
  dir <- tempfile()
  dir.create(dir)
  outcome <- tryCatch(with_signal(Sys.getpid(), tools::SIGINT, 1, function() {
    shard_data(cl, slow_load, data = shard_fixture("poisson"), seconds = 10, dir = dir)
  }), interrupt = function(cnd) "interrupted")
  expect_identical(outcome, "interrupted")
  # The interrupt came while node 2 was still loading ...
  expect_false(file.exists(file.path(dir, "loaded")))
  # ... and the node that still owed its answer cannot hand it to anyone.
  expect_error(parallel::clusterEvalQ(cl, 1 + 1))
})

# Clusters made by other packages: their nodes talk over their own
# connections (parallelly's nodes are socket nodes of a class of its own;
# snow's MPI nodes send and receive by Rmpi), and both the rows held on the
# nodes and chains sent to them must give the draws of one process. The runs
# are short: a round trip to an MPI node, whose idle processes poll for
# messages, takes 40 to 100 ms on a loaded machine.
shard_and_chain_draws <- c(
  "options(morvane.parallel_seconds = 0) # the chains go to the nodes however short the run",
  "set.seed(2); n <- 600; X <- cbind(1, matrix(rnorm(n * 2), n))",
  "y <- rpois(n, exp(drop(X %*% c(0.2, 0.1, -0.1))))",
  "set.seed(1); one <- mh_sample(X, y, 'poisson', n_draws = 40, burnin = 20, chains = 1,",
  "                 rw_scale = 0.5)",
  "set.seed(1); two <- mh_sample(X, y, 'poisson', n_draws = 40, burnin = 20, chains = 2)",
  "sh <- shard_data(cl, X = X, y = y)",
  "set.seed(1); sharded <- mh_sample(sh, family = 'poisson', n_draws = 40, burnin = 20,",
  "                                  chains = 1, rw_scale = 0.5)",
  "set.seed(1); sent <- mh_sample(X, y, 'poisson', n_draws = 40, burnin = 20, chains = 2,",
  "                               cl = cl)",
  "same <- c(shards = identical(sharded$draws, one$draws) &&",
  "            identical(sharded$accept, one$accept),",
  "          chains = identical(sent$draws, two$draws))")

test_that("a parallelly cluster holds shards and runs chains with the draws of one process", {
  skip_if_not_installed("parallelly")
  cl <- parallelly::makeClusterPSOCK(2L, autoStop = FALSE, verbose = FALSE)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  withr::local_options(morvane.parallel_seconds = NULL)
  env <- new.env()
  eval(parse(text = shard_and_chain_draws), env)
  expect_identical(env$same, c(shards = TRUE, chains = TRUE))
})

test_that("a snow MPI cluster holds shards and runs chains with the draws of one process", {
  skip_on_os("windows")
  # MPI starts once per process and keeps it from ending, so the cluster
  # lives in an R of its own.
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  # OpenMPI keeps its session files in the temporary directory, and the
  # killed process cannot remove them: it gets a directory of its own.
  mpi_tmp <- tempfile("mpi-")
  dir.create(mpi_tmp)
  on.exit(unlink(c(script, out, mpi_tmp), recursive = TRUE), add = TRUE)
  writeLines(c(
    "if (!requireNamespace('Rmpi', quietly = TRUE) || !requireNamespace('snow', quietly = TRUE)) {",
    "  cat('no MPI\\n'); quit(save = 'no')",
    "}",
    "library(morvane)",
    "cl <- parallel::makeCluster(2L, type = 'MPI')",
    shard_and_chain_draws,
    "cat('same:', names(same)[same], '\\n'); flush(stdout())",
    # stopCluster() of an MPI cluster, and R's exit after MPI started,
    # wait for ever with OpenMPI 4.1; the spawned nodes end with this
    # process.
    "tools::pskill(Sys.getpid(), tools::SIGKILL)"), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  # OpenMPI refuses to start processes as root unless told that it may.
  suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = out, stderr = out,
    timeout = 120, env = c(paste0("R_LIBS=", shQuote(libs)), paste0("TMPDIR=", shQuote(mpi_tmp)),
                           "OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1")))
  output <- if (file.exists(out)) readLines(out, warn = FALSE) else character()
  skip_if(any(output == "no MPI"), "Rmpi or snow is not installed")
  expect_true(any(grepl("^same: shards chains $", output)), info = paste(output, collapse = "\n"))
})

test_that("a sharded run is refused when the predictors its walk keeps on the nodes do not fit", {
  fx <- shard_fixture("poisson")
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  sh <- shard_data(cl, X = fx$X, y = fx$y)
  # The draws need a few hundred bytes; the walk's predictors on the node,
  # 8 bytes a row for each of its columns, far more than the limit.
  withr::local_options(morvane.memory_limit = 2e4)
  expect_error(mh_sample(sh, family = "poisson", n_draws = 10, chains = 1L, df = 10,
                         rw_scale = 0.5),
               "of linear predictors that the random walk keeps on the shard nodes",
               fixed = TRUE)
  expect_s3_class(mh_sample(sh, family = "poisson", n_draws = 10, chains = 1L, df = 10,
                            rw_scale = 0), "morvane_mh")
})
