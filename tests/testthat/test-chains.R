m <- fe_poisson_model()

run_pois <- function(..., chains = 1L) {
  mh_sample(m$X, m$y, "poisson", m$mode, m$V, S = m$S, weights = m$weights,
            offset = m$offset, n_draws = 60, burnin = 10, ..., chains = chains, df = 10,
            rw_scale = 0)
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
  # The nodes are fresh processes, where `threads` are used (two nodes of
  # two threads on fewer than four cores are said to share them).
  set.seed(8)
  threaded <- withCallingHandlers(run_pois(chains = 3, cl = cl, threads = 2),
                                  morvane_threads_warning = function(w) {
                                    invokeRestart("muffleWarning")
                                  })
  expect_identical(threaded$draws, local_run$draws)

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
                            cl = cl, df = 10, rw_scale = 0)
  set.seed(8)
  here <- mh_sample_loglik(g$.fe_ll, mode = m$mode, V = m$V, n_draws = 50, chains = 2,
                           df = 10, rw_scale = 0)
  expect_identical(on_cl$draws, here$draws)

  # Data given through `...` travels with the function.
  ll_args <- function(b, X, y) sum(y * drop(X %*% b) - exp(drop(X %*% b)))
  set.seed(8)
  with_args <- mh_sample_loglik(ll_args, mode = m$mode, V = m$V, n_draws = 50, chains = 2,
                                cl = cl, X = m$X, y = m$y, df = 10, rw_scale = 0)
  expect_identical(with_args$draws, here$draws)
})

test_that("an error in a chain stops the call and leaves the caller's generator alone", {
  set.seed(1)
  before_kind <- RNGkind()
  boom <- function(b) if (b[1] > m$mode[1] + 0.2) stop("boom") else -sum((b - m$mode)^2)
  expect_error(mh_sample_loglik(boom, mode = m$mode, V = m$V, n_draws = 200, chains = 2,
                                df = 10, rw_scale = 0), "boom")
  expect_identical(RNGkind(), before_kind)
  skip_on_os("windows") # cores = 2 means forked processes elsewhere
  old <- options(morvane.parallel_seconds = 0) # fork however small the run
  on.exit(options(old))
  expect_error(mh_sample_loglik(boom, mode = m$mode, V = m$V, n_draws = 200, chains = 2, cores = 2,
                                df = 10, rw_scale = 0),
               "^Chain [12] failed( \\(forked worker process [0-9]+\\))?: boom$",
               class = "morvane_chain_error")
  expect_identical(RNGkind(), before_kind)
})

test_that("a failed chain is reported in one form in this process", {
  boom <- function(b) if (b[1] > m$mode[1] + 0.2) stop("boom") else -sum((b - m$mode)^2)
  # A single chain's error is its own; with several, it names the chain.
  expect_error(mh_sample_loglik(boom, mode = m$mode, V = m$V, n_draws = 200,
                                chains = 1L, df = 10, rw_scale = 0), "^boom$")
  err <- tryCatch(mh_sample_loglik(boom, mode = m$mode, V = m$V, n_draws = 200, chains = 2,
                                   df = 10, rw_scale = 0),
                  error = function(e) e)
  expect_s3_class(err, "morvane_chain_error")
  expect_match(conditionMessage(err), "^Chain [12] failed: boom$")
  expect_identical(conditionMessage(err$parent), "boom")
})

test_that("small runs stay in this process and give the same draws as forked ones", {
  skip_on_os("windows")
  set.seed(31)
  # Too little work to pay for forking, and nothing slow on the way: in
  # particular no detectCores(), which on Linux starts a shell that costs
  # more than such a whole run.
  shells <- 0
  suppressMessages(trace("detectCores", where = asNamespace("parallel"), print = FALSE,
                         tracer = function() shells <<- shells + 1))
  here <- tryCatch(run_pois(chains = 2, cores = 2),
                   finally = suppressMessages(untrace("detectCores",
                                                      where = asNamespace("parallel"))))
  expect_identical(shells, 0)
  old <- options(morvane.parallel_seconds = 0)
  on.exit(options(old))
  set.seed(31)
  forked <- run_pois(chains = 2, cores = 2)
  expect_identical(forked$draws, here$draws)
  expect_identical(forked$accept, here$accept)
  expect_identical(forked$rw_accept, here$rw_accept)
})

test_that("forked workers are started only when they save more than they cost", {
  pay <- function(seconds, chains = 4L, cores = 4L, free = 8L, where = "fork") {
    morvane:::workers_pay(seconds, list(chains = chains), list(cores = cores), where, free)
  }
  withr::local_options(morvane.parallel_seconds = NULL)
  cases <- list(
    # seconds, chains, cores, free cores, where, forks?
    list(0.4, 4L, 4L, 8L, "fork", FALSE),   # the forks would cost more than they save
    list(1.0, 4L, 4L, 8L, "fork", TRUE),
    list(1.0, 4L, 4L, 1L, "fork", FALSE),   # a busy machine: nothing gained
    list(1.0, 4L, 4L, 2L, "fork", FALSE),   # two cores free save 0.5 s of the 0.6 s
    list(1.0, 4L, 2L, 8L, "fork", FALSE),   # so do two cores
    list(1.5, 4L, 2L, 8L, "fork", TRUE),
    list(7.0, 4L, 4L, 1L, "fork", TRUE),    # long runs go however busy the machine
    list(0.35, 4L, 4L, 1L, "cluster", TRUE),
    list(0.25, 4L, 4L, 8L, "cluster", FALSE),
    list(NA_real_, 4L, 4L, 8L, "fork", FALSE))
  for (cs in cases) {
    expect_identical(pay(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]]), cs[[6]],
                     label = paste(unlist(cs[1:5]), collapse = ", "))
  }
  # The option stands for every executor (the tests fork with it at 0).
  withr::local_options(morvane.parallel_seconds = 0)
  expect_true(pay(0.01, free = 1L))
  free <- morvane:::free_cores()
  expect_true(free >= 1L && free <= morvane:::usable_cores())
})

test_that("a forked worker whose segment files are in place hands back no draws", {
  model <- list(kind = "builtin", X = m$X, S = m$S, y = m$y, weights = m$weights,
                offset = m$offset, family = "poisson", scale = 1, theta = NULL)
  ctl <- list(df = 10, rw_scale = 0, chains = 2L, thin = 1L, burnin = 10L, n_draws = 120L)
  def <- morvane:::chain_definition(model, m$mode, chol(m$V), ctl)
  plan <- list(lengths = c(10, 40), then = 30, sec_per_iter = NA_real_)
  withr::local_preserve_seed()
  set.seed(5, kind = "L'Ecuyer-CMRG")
  ch <- morvane:::new_chain_run(1L, unname(m$mode), .Random.seed, def)
  run <- function(progress_file) {
    morvane:::worker_chain(def, ch, plan, 1L, NULL, progress_file)
  }
  whole <- run(NULL)$chain
  expect_true(morvane:::chain_finished(whole))
  dir <- withr::local_tempdir()
  cases <- list(files = file.path(dir, "1"),
                unwritable = file.path(dir, "missing", "1"))
  for (nm in names(cases)) {
    # A forked worker keeps its warnings (the failed write's, here) to itself.
    out <- suppressWarnings(run(cases[[nm]]))
    st <- new.env()
    st$runs <- list(ch)
    st$heard <- numeric()
    morvane:::read_delta_files(st, 1L, cases[[nm]])
    if (nm == "files") {
      # The draws cross once, in the files, not again in the answer.
      expect_true(isTRUE(out$chain$sent))
      expect_null(out$chain$draws)
    }
    held <- morvane:::returned_chain(st$runs[[1L]], out$chain)
    for (field in c("draws", "state", "seed", "done", "segments", "seg_post", "seg_t")) {
      expect_identical(held[[field]], whole[[field]], label = paste(nm, field))
    }
  }
})

test_that("no forked worker is alive once its run has returned", {
  skip_on_os("windows")
  skip_if_not(file.exists(file.path("/proc", Sys.getpid(), "stat")))
  live_children <- function() {
    pids <- as.integer(list.files("/proc", "^[0-9]+$"))
    pids[vapply(pids, morvane:::is_live_child, logical(1))]
  }
  before <- live_children()
  old <- options(morvane.parallel_seconds = 0)
  on.exit(options(old))
  for (r in 1:3) {
    run_pois(chains = 3, cores = 3)
    # Workers whose chains were read are collected then, but may take a
    # while to go; the run ends none the less with every one of them gone.
    expect_identical(setdiff(live_children(), before), integer(), info = r)
  }
  # What the run's end does with a worker that lingers: killed if it is a
  # live child of this process, and nothing else is touched.
  job <- parallel::mcparallel(Sys.sleep(60), silent = TRUE)
  expect_true(morvane:::is_live_child(job$pid))
  expect_false(morvane:::is_live_child(Sys.getpid()))
  expect_false(morvane:::is_live_child(1L))
  morvane:::end_lingering_workers(job$pid)
  # (a killed job delivers no result, which mccollect() warns of)
  expect_null(suppressWarnings(parallel::mccollect(job, wait = TRUE))[[1L]])
  expect_false(morvane:::is_live_child(job$pid))
})

# A log-likelihood that kills the worker process calling it at the worker's
# 300th call, in one worker only (the first to get there leaves a mark),
# and leaves a mark of its own when a worker gets through all its calls.
killing_loglik <- function(dir, total_calls, signal = tools::SIGKILL) {
  parent <- Sys.getpid()
  process <- parent
  calls <- 0
  function(b) {
    if (Sys.getpid() != process) {
      process <<- Sys.getpid()
      calls <<- 0
    }
    calls <<- calls + 1
    if (process != parent) {
      # Past call 250 a worker has handed on its first segment (of 200).
      # The first worker to reach call 300 waits for the other to get
      # there too, so that on a loaded machine both chains hold draws
      # when one of them dies.
      if (calls == 250) file.create(file.path(dir, paste0("past-", process)))
      if (calls == 300 && dir.create(file.path(dir, "killed"), showWarnings = FALSE)) {
        deadline <- Sys.time() + 60
        while (length(list.files(dir, "^past-")) < 2L && Sys.time() < deadline) {
          Sys.sleep(0.01)
        }
        tools::pskill(Sys.getpid(), signal)
      }
      if (calls == total_calls) file.create(file.path(dir, "finished"))
    }
    -sum((b - m$mode)^2)
  }
}

expect_callback_prefix_of <- function(res, ll) {
  expect_callback_prefix(res, ll, c(m[c("mode", "V")], list(S = matrix(0, 3, 3))))
}

test_that("a forked worker that is killed or interrupted ends the run with every chain's draws", {
  skip_on_os("windows")
  old <- options(morvane.parallel_seconds = 0, morvane.segment_iterations = 200)
  on.exit(options(old))
  cases <- list(
    # About a minute per chain if the survivor were left to finish.
    list(signal = tools::SIGKILL, n_draws = 3e5, survivor_stopped = TRUE,
         msg = "the process ended without returning its draws"),
    # Interrupted on its own, its chain fails as a killed one does.
    list(signal = tools::SIGINT, n_draws = 5000, survivor_stopped = FALSE,
         msg = "the worker was interrupted after [0-9]+ of the chain's 5000 iterations"))
  for (cs in cases) {
    dir <- tempfile()
    dir.create(dir)
    ll <- killing_loglik(dir, 2 * cs$n_draws + 1, signal = cs$signal)
    set.seed(61)
    got <- collect_warnings(mh_sample_loglik(ll, mode = m$mode, V = m$V, n_draws = cs$n_draws,
                                             burnin = 0, chains = 2, cores = 2, df = 10,
                                             rw_scale = 0, start = m$mode))
    expect_match(got$warnings, paste0(
      "^The run was stopped \\(chain [12] failed \\(forked worker process [0-9]+\\): ",
      cs$msg, ".*\\): returning [0-9]+ of the ", format(cs$n_draws, scientific = FALSE),
      " draws of each chain\\.$"),
      all = FALSE, info = cs$msg)
    res <- got$value
    expect_true(res$incomplete, info = cs$msg)
    # The worker handed on a segment before its 300th call: both chains
    # keep their completed segments, cut to one length.
    expect_identical(res$settings$chains, 2L, info = cs$msg)
    expect_gt(res$settings$n_draws, 0)
    expect_identical(res$settings$n_draws %% 200, 0, info = cs$msg)
    expect_callback_prefix_of(res, ll)
    expect_true(dir.exists(file.path(dir, "killed")), info = cs$msg)
    if (cs$survivor_stopped) {
      expect_false(file.exists(file.path(dir, "finished")), info = cs$msg)
    }
    unlink(dir, recursive = TRUE)
  }
})

test_that("an error of one chain's `loglik` keeps the draws of every chain", {
  old <- options(morvane.segment_iterations = 40)
  on.exit(options(old))
  # Fails in its 300th call: the chains take turns here, 41 calls a
  # segment, so both have completed segments by then.
  calls <- 0
  failing <- function(b) {
    calls <<- calls + 1
    if (calls == 300) stop("boom")
    -sum((b - m$mode)^2)
  }
  pure <- function(b) -sum((b - m$mode)^2)
  set.seed(62)
  got <- collect_warnings(mh_sample_loglik(failing, mode = m$mode, V = m$V, n_draws = 2000,
                                           burnin = 0, chains = 2, df = 10, rw_scale = 0,
                                           start = m$mode))
  expect_match(got$warnings, paste0("^The run was stopped \\(chain [12] failed: boom\\): ",
                                    "returning [0-9]+ of the 2000 draws of each chain\\.$"))
  res <- got$value
  expect_true(res$incomplete)
  expect_identical(res$settings$chains, 2L)
  expect_gte(res$settings$n_draws, 120)
  expect_identical(res$settings$n_draws %% 40, 0)
  expect_callback_prefix_of(res, pure)
  # With no draw anywhere yet, the chain's error is the run's.
  starts <- rbind(m$mode + c(100, 0, 0), m$mode + c(100, 0, 0))
  boom <- function(b) if (b[1] > 50) stop("boom") else -sum((b - m$mode)^2)
  expect_error(mh_sample_loglik(boom, mode = m$mode, V = m$V, start = starts, n_draws = 200,
                                chains = 2, df = 10, rw_scale = 0),
               "^Chain 1 failed: boom$", class = "morvane_chain_error")
})

test_that("a dead cluster node ends the run with every chain's draws; a stopped cluster too", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(stop_cluster_fully(cl), add = TRUE)
  if (!all(unlist(parallel::clusterCall(cl, requireNamespace, "morvane", quietly = TRUE)))) {
    skip("the cluster's workers cannot find an installed morvane")
  }
  old <- options(morvane.parallel_seconds = 0, morvane.segment_iterations = 200)
  on.exit(options(old), add = TRUE)
  boom <- function(b) if (b[1] > 50) stop("boom") else -sum((b - m$mode)^2)
  starts <- rbind(m$mode, m$mode + c(100, 0, 0))
  expect_error(mh_sample_loglik(boom, mode = m$mode, V = m$V, start = starts, n_draws = 200,
                                burnin = 1e6, chains = 2, cl = cl, df = 10, rw_scale = 0),
               "^Chain 2 failed \\(worker [12] of `cl`, process [0-9]+ on .*\\): boom$",
               class = "morvane_chain_error")
  # The failed run left nothing behind to be read as an answer.
  expect_identical(parallel::clusterCall(cl, function() 1), list(1, 1))

  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  n_draws <- 3e5
  ll <- killing_loglik(dir, 2 * n_draws + 1)
  set.seed(63)
  got <- collect_warnings(mh_sample_loglik(ll, mode = m$mode, V = m$V, n_draws = n_draws,
                                           burnin = 0, chains = 2, cl = cl, df = 10,
                                           rw_scale = 0, start = m$mode))
  expect_match(got$warnings, paste0(
    "^The run was stopped \\(chain [12] failed \\(worker [12] of `cl`, process [0-9]+ on .*\\): ",
    "the worker stopped responding .*make a new cluster\\.\\): returning [0-9]+ of the ",
    "300000 draws of each chain\\.$"), all = FALSE)
  expect_true(got$value$incomplete)
  expect_identical(got$value$settings$chains, 2L)
  expect_callback_prefix_of(got$value, ll)
  expect_false(file.exists(file.path(dir, "finished")))
  expect_error(run_pois(chains = 2, cl = cl),
               "^`cl` cannot be used: its worker [12] does not answer")
  try(parallel::stopCluster(cl), silent = TRUE) # fails at the dead node after closing node 1
  expect_error(run_pois(chains = 2, cl = cl),
               "^`cl` cannot be used: its worker 1 does not answer .*parallel::makeCluster")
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

# A cluster whose nodes the run cannot poll (no socket of their own, as on
# an MPI cluster): its nodes pass every message on to PSOCK nodes.
relayed_cluster <- function(cl) {
  registerS3method("sendData", "morvane_test_relay", function(node, data) {
    utils::getFromNamespace("sendData", "parallel")(node$inner, data)
  }, envir = asNamespace("parallel"))
  registerS3method("recvData", "morvane_test_relay", function(node) {
    utils::getFromNamespace("recvData", "parallel")(node$inner)
  }, envir = asNamespace("parallel"))
  structure(lapply(cl, function(node) structure(list(inner = node), class = "morvane_test_relay")),
            class = c("morvane_test_relay_cluster", "cluster"))
}

test_that("a chain that fails is reported in one form by every executor", {
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  if (!all(unlist(parallel::clusterCall(cl, requireNamespace, "morvane", quietly = TRUE)))) {
    skip("the cluster's workers cannot find an installed morvane")
  }
  old <- options(morvane.parallel_seconds = 0, morvane.segment_iterations = 50)
  on.exit(options(old), add = TRUE)
  # Only chain 2 starts where `loglik` fails, so the failure is its own
  # wherever it runs; chain 1 runs here first whenever there are workers,
  # so it has draws to keep.
  boom <- function(b) if (b[1] > 50) stop("boom") else -sum((b - m$mode)^2)
  starts <- rbind(m$mode, m$mode + c(100, 0, 0))
  cases <- list(
    list(where = list(), shown = ""),
    list(where = list(cores = 2), shown = " \\(forked worker process [0-9]+\\)"),
    list(where = list(cl = cl), shown = " \\(worker [12] of `cl`, process [0-9]+ on .+\\)"),
    list(where = list(cl = relayed_cluster(cl)), shown = " \\(on `cl`\\)"))
  for (cs in cases) {
    got <- collect_warnings(do.call(mh_sample_loglik, c(list(boom, mode = m$mode, V = m$V,
                                                             start = starts, n_draws = 200,
                                                             burnin = 0, chains = 2, df = 10,
                                                             rw_scale = 0, progress = FALSE),
                                                        cs$where)))
    expect_match(got$warnings, paste0(
      "^The run was stopped \\(chain 2 failed", cs$shown, ": boom\\): returning [0-9]+ of ",
      "the 200 draws of each chain \\(chain 2 had none yet and is left out\\)\\.$"),
      info = cs$shown)
    res <- got$value
    expect_true(res$incomplete, info = cs$shown)
    expect_identical(unique(res$chain), 1L, info = cs$shown)
    expect_gt(nrow(res$draws), 0)
    # Nothing of the failed run is left to be read as the next answer.
    expect_identical(parallel::clusterCall(cl, function() 1), list(1, 1), info = cs$shown)
  }
})

test_that("a node stopped halfway through a message is given up, not waited for", {
  skip_on_os("windows")
  cl1 <- parallel::makePSOCKcluster(1)
  on.exit(stop_cluster_fully(cl1), add = TRUE)
  fake <- half_message_node(2L)
  on.exit(end_half_message_node(fake), add = TRUE)
  cl <- structure(list(cl1[[1]], fake$node), class = c("SOCKcluster", "cluster"))
  old <- options(morvane.parallel_seconds = 0, morvane.segment_iterations = 500)
  on.exit(options(old), add = TRUE)
  set.seed(64)
  # Waiting for the rest of the message would see it after 10 seconds and
  # then find the node hung (`hang_seconds`); the read gives up at once.
  got <- collect_warnings(mh_sample(m$X, m$y, "poisson", m$mode, m$V, S = m$S,
                                    weights = m$weights, offset = m$offset, n_draws = 1e6,
                                    burnin = 0, chains = 2, cl = cl, hang_seconds = 5,
                                    df = 10, rw_scale = 0))
  expect_match(got$warnings, paste0(
    "^The run was stopped \\(chain 2 failed \\(worker 2 of `cl`, process ",
    fake$child$pid, " on .*\\): the worker stopped responding .*\\): returning [0-9]+ of ",
    "the 1000000 draws of each chain \\(chain 2 had none yet and is left out\\)\\.$"),
    all = FALSE)
  expect_true(got$value$incomplete)
  # The node that answered has nothing of the run left unread.
  expect_identical(parallel::clusterCall(cl1, function() 1), list(1))
})

test_that("a cluster that lists one worker twice is refused before anything is sent", {
  cl <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cl))
  expect_error(run_pois(chains = 2, cl = cl[c(1, 1)]),
               "^`cl` lists one worker twice: its workers 1 and 2 are the same connection")
  # Two entries for one process, as the first contact tells them apart.
  info <- list(list(pid = 7, host = "a"), list(pid = 7, host = "b"), list(pid = 7, host = "a"))
  expect_error(morvane:::refuse_repeated_processes(info),
               "its workers 1 and 3 are the same process \\(7 on a\\)")
  expect_identical(parallel::clusterCall(cl, function() 2), list(2))
})

test_that("a warning in a forked worker stays there, whatever the caller's handlers", {
  skip_on_os("windows")
  old <- options(morvane.parallel_seconds = 0, morvane.segment_iterations = 200)
  on.exit(options(old))
  parent <- Sys.getpid()
  # Only the workers warn. The caller's exiting handler is in the child's
  # copy of its frames too: a warning that reached it there would unwind
  # the worker into the caller's code.
  ll <- function(b) {
    if (Sys.getpid() != parent) warning("from a worker")
    -sum((b - m$mode)^2)
  }
  set.seed(65)
  res <- tryCatch(mh_sample_loglik(ll, mode = m$mode, V = m$V, n_draws = 2000, burnin = 0,
                                   chains = 2, cores = 2, df = 10, rw_scale = 0,
                                   start = m$mode),
                  warning = function(w) conditionMessage(w))
  if (Sys.getpid() != parent) tools::pskill(Sys.getpid(), tools::SIGKILL)
  expect_s3_class(res, "morvane_mh")
  expect_false(isTRUE(res$incomplete))
  expect_identical(nrow(res$draws), 4000L)
})
