# User interrupts during a long run: a forked child sends SIGINT to this
# process while a sampler runs. The runs are long enough to be interrupted
# well before they end, but finite, so a missed interrupt fails the test
# instead of hanging it.

test_that("a long built-in run stops with R's interrupt and R carries on", {
  skip_without_signals()
  fx <- sampler_fixture("gaussian")
  set.seed(41)
  before <- .Random.seed
  res <- NULL
  # 4e7 iterations: tens of seconds if the interrupt were never seen.
  outcome <- run_with_interrupt(function() {
    res <<- run_builtin(fx, n_draws = 40, thin = 1000000L, rw_scale = 0.2)
  })
  expect_identical(outcome, "interrupted")
  expect_null(res)
  # The generator state was written back: the interrupted run's draws count.
  expect_false(identical(.Random.seed, before))

  short <- with_seed_state(42, function() run_builtin(fx, n_draws = 10, rw_scale = 0.2))
  reference <- with_seed_state(42, function() run_reference(fx, n_draws = 10, rw_scale = 0.2))
  expect_equal(short$value, reference$value, tolerance = 1e-10)
})

test_that("an interrupt while the callback runs leaves R usable", {
  skip_without_signals()
  fx <- sampler_fixture("gaussian")
  entered <- 0
  finished <- 0
  # The callback interrupts its own process at its 50th call and then waits,
  # so the interrupt is always taken inside the R function, never at the
  # sampler's own poll.
  slow <- function(b) {
    entered <<- entered + 1
    if (entered == 50) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(5)
    }
    finished <<- finished + 1
    -sum(b * b)
  }
  set.seed(43)
  before <- .Random.seed
  outcome <- tryCatch({
    callback_routine(c(fx[c("S", "beta_mode", "R", "beta_start")],
                       list(scale = 1, loglik_fn = slow),
                       chain_controls(n_draws = 100L, thin = 1000L)))
    "completed"
  }, interrupt = function(cnd) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_identical(entered, 50)
  expect_identical(finished, 49)
  expect_false(identical(.Random.seed, before))

  set.seed(44)
  res <- callback_routine(c(fx[c("S", "beta_mode", "R", "beta_start")],
                            list(scale = 1, loglik_fn = function(b) -sum(b * b)),
                            chain_controls(n_draws = 5L, rw_scale = 0.2)))
  expect_identical(dim(res$bs), c(5L, 3L))
  expect_true(all(is.finite(res$bs)))
})

test_that("a message read with interrupts held is read whole, and the interrupt comes after", {
  skip_without_signals()
  # R takes an interrupt inside a socket read even with interrupts
  # suspended; the cluster code holds them back instead. Once the reader is
  # inside its hold, the sender writes half a message, interrupts this
  # process, and writes the rest a moment later.
  x <- seq_len(1e5) + 0.5
  bytes <- serialize(x, NULL)
  half <- length(bytes) %/% 2L
  parent <- Sys.getpid()
  srv <- NULL
  for (port in sample(20000:29999, 20)) {
    srv <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(srv)) break
  }
  skip_if(is.null(srv), "no free local port")
  on.exit(close(srv), add = TRUE)
  sender <- parallel::mcparallel({
    out <- socketConnection(port = port, blocking = TRUE, open = "a+b")
    readBin(out, "raw", 1L) # the reader is inside its hold
    writeBin(bytes[seq_len(half)], out)
    flush(out)
    Sys.sleep(0.2)
    tools::pskill(parent, tools::SIGINT) # before the rest is sent
    Sys.sleep(0.3)
    writeBin(bytes[-seq_len(half)], out)
    Sys.sleep(0.5)
    close(out)
  }, silent = TRUE)
  con <- socketAccept(srv, blocking = TRUE, open = "a+b", timeout = 30)
  on.exit(close(con), add = TRUE)
  got <- NULL
  outcome <- tryCatch({
    got <- morvane:::with_interrupts_held({
      writeBin(as.raw(1L), con)
      unserialize(con)
    })
    Sys.sleep(2) # the interrupt held back is taken here
    "not interrupted"
  }, interrupt = function(cnd) "interrupted")
  parallel::mccollect(sender)
  expect_identical(got, x)
  expect_identical(outcome, "interrupted")
})

# The front end keeps the draws of the segments completed before an
# interrupt. The kept draws are the start of the chain that an
# uninterrupted run gives, so they are checked against the compiled routine
# asked for that many draws.
m_int <- fe_poisson_model()

routine_prefix <- function(seed_state, n_draws, burnin, thin = 1L, rw = 0) {
  assign(".Random.seed", seed_state, envir = globalenv())
  morvane:::sampling_mh_cpp(unname(m_int$X), m_int$S, unname(m_int$mode), chol(m_int$V),
                            unname(m_int$mode), m_int$y, m_int$weights, m_int$offset,
                            "poisson", 1, 1, as.integer(n_draws), as.integer(burnin),
                            as.integer(thin), 10, rw)
}

interrupted_run <- function(f, delay = 0.8) {
  res <- NULL
  warned <- NULL
  outcome <- run_with_interrupt(function() {
    res <<- withCallingHandlers(f(), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  }, delay = delay)
  list(outcome = outcome, res = res, warning = warned)
}

test_that("an interrupt returns the completed segments' draws as an incomplete result", {
  skip_without_signals()
  old <- options(morvane.segment_iterations = 5000)
  on.exit(options(old))
  set.seed(51)
  seed <- .Random.seed
  run <- interrupted_run(function() {
    mh_sample(m_int$X, m_int$y, "poisson", m_int$mode, m_int$V, S = m_int$S,
              weights = m_int$weights, offset = m_int$offset, n_draws = 5e7, burnin = 300,
              chains = 1L, df = 10, rw_scale = 0)
  })
  expect_identical(run$outcome, "completed")
  res <- run$res
  expect_s3_class(res, "morvane_mh")
  expect_true(res$incomplete)
  expect_match(run$warning, "interrupted: returning [0-9]+ of the 50000000 draws")
  kept <- nrow(res$draws)
  expect_gt(kept, 0)
  expect_identical((kept + 300) %% 5000, 0) # whole segments only
  expect_identical(res$settings$n_draws, kept)
  expect_identical(res$chain, rep(1L, kept))
  ref <- routine_prefix(seed, kept, 300)
  expect_identical(unname(res$draws), ref$bs)
  expect_identical(res$accept, ref$accept)
  expect_identical(res$rw_accept, ref$rw.accept)
  expect_s3_class(summary(res), "summary.morvane_mh")
  expect_match(capture.output(print(res)), "^Incomplete: the run was interrupted", all = FALSE)
})

test_that("an interrupt inside `loglik` keeps the earlier segments, chains cut to one length", {
  skip_without_signals()
  old <- options(morvane.segment_iterations = 40)
  on.exit(options(old))
  ll <- function(b) {
    eta <- drop(m_int$X %*% b) + m_int$offset
    sum(m_int$weights * (m_int$y * eta - exp(eta)))
  }
  calls <- 0
  # Interrupts itself inside its 500th call, in chain 2's fifth segment
  # (the two chains take turns, 81 calls a segment).
  stopping <- function(b) {
    calls <<- calls + 1
    if (calls == 500) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(5)
    }
    ll(b)
  }
  set.seed(52)
  res <- NULL
  expect_warning(
    res <- mh_sample_loglik(stopping, mode = m_int$mode, V = m_int$V, S = m_int$S,
                            n_draws = 1000, burnin = 0, chains = 2, start = m_int$mode,
                            rw_scale = 0.25, df = 10),
    "interrupted: returning 120 of the 1000 draws")
  expect_true(res$incomplete)
  expect_identical(res$chain, rep(1:2, each = 120))
  expect_identical(RNGkind()[1], "Mersenne-Twister") # the caller's kind is back
  for (k in 1:2) {
    assign(".Random.seed", res$settings$seeds[[k]], envir = globalenv())
    ref <- morvane:::sampling_mh_family_cpp(m_int$S, unname(m_int$mode), chol(m_int$V),
                                            unname(m_int$mode), 1, 120L, 0L, 1L, 10, 0.25,
                                            ll)
    expect_identical(unname(as.matrix(res, chains = k)), ref$bs)
    expect_identical(res$accept[k], ref$accept)
  }
  RNGkind("Mersenne-Twister")
})

test_that("an interrupt before any draw is stored is R's interrupt", {
  skip_without_signals()
  res <- NULL
  outcome <- run_with_interrupt(function() {
    res <<- mh_sample(m_int$X, m_int$y, "poisson", m_int$mode, m_int$V, n_draws = 10,
                      burnin = 5e7, chains = 1L, df = 10, rw_scale = 0)
  }, delay = 0.5)
  expect_identical(outcome, "interrupted")
  expect_null(res)
})

test_that("workers stop at an interrupt and hand back their draws; a cluster stays usable", {
  skip_without_signals()
  cl <- parallel::makePSOCKcluster(2)
  # A failure below may leave the connections closed: then the failure is
  # what the report shows, not stopCluster()'s error about them.
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  if (!all(unlist(parallel::clusterCall(cl, requireNamespace, "morvane", quietly = TRUE)))) {
    skip("the cluster's workers cannot find an installed morvane")
  }
  # The wait after the stop ends as soon as every node has answered; a long
  # one keeps a loaded machine, whose segments run late, from giving the
  # cluster up (which a run is right to do, but this test is about a
  # cluster that answers).
  old <- options(morvane.segment_iterations = 5000, morvane.parallel_seconds = 0,
                 morvane.interrupt_wait = 60)
  on.exit(options(old), add = TRUE)
  run_on <- function(workers, n_draws) {
    mh_sample(m_int$X, m_int$y, "poisson", m_int$mode, m_int$V, S = m_int$S,
              weights = m_int$weights, offset = m_int$offset, n_draws = n_draws,
              burnin = 0, chains = 2, start = m_int$mode, cores = workers$cores,
              cl = workers$cl, df = 10, rw_scale = 0)
  }
  # The nodes of the cluster have no stop file to see: only the stop sent
  # over their connections ends their chains of 5e7 draws in time.
  # `chains`: the fewest chains that must hold draws (on a loaded machine a
  # forked worker may not have handed back a segment yet; its chain is then
  # left out).
  executors <- list(
    forked = list(cores = 2, cl = NULL, delay = 1.5, seed = 53, chains = 1L),
    cluster = list(cores = 1, cl = cl, delay = 2, seed = 54, chains = 2L)
  )
  for (name in names(executors)) {
    workers <- executors[[name]]
    set.seed(workers$seed)
    run <- interrupted_run(function() run_on(workers, 5e7), delay = workers$delay)
    expect_identical(run$outcome, "completed", label = name)
    res <- run$res
    expect_true(res$incomplete, label = name)
    expect_match(run$warning, "interrupted: returning [0-9]+ of the 50000000 draws",
                 all = FALSE, label = name)
    kept <- res$settings$n_draws
    expect_gt(kept, 0)
    expect_identical(kept %% 5000, 0, label = name)
    expect_gte(res$settings$chains, workers$chains, label = name)
    for (k in seq_len(res$settings$chains)) {
      ref <- routine_prefix(res$settings$seeds[[k]], kept, 0)
      expect_identical(unname(as.matrix(res, chains = k)), ref$bs, label = paste(name, k))
    }
    if (is.null(workers$cl)) next
    # Nothing of the interrupted run is left to be read as an answer, and
    # the cluster gives the draws of a run here.
    expect_identical(parallel::clusterCall(cl, function() "ready"), list("ready", "ready"))
    set.seed(55)
    again <- run_on(workers, 100)
    set.seed(55)
    here <- run_on(list(cores = 1, cl = NULL), 100)
    expect_identical(again$draws, here$draws)
  }
})

test_that("an interrupt that comes as a worker is forked never runs the caller's code there", {
  skip_without_signals()
  old <- options(morvane.parallel_seconds = 0, morvane.segment_iterations = 200)
  on.exit(options(old))
  parent <- Sys.getpid()
  dir <- tempfile("forks-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  flag <- file.path(dir, "sent")
  on.exit(try(suppressMessages(untrace("mcfork", where = asNamespace("parallel"))),
              silent = TRUE), add = TRUE)
  ll <- function(b) -sum(b^2)
  # This process interrupts itself as it enters the first fork of the run,
  # so that the interrupt is on its way while the child is made. A child
  # that took it would go on with the code after the call, as a second
  # copy of this test; there it leaves a mark and ends at once.
  outcomes <- character()
  for (attempt in 1:10) {
    unlink(flag)
    suppressMessages(trace("mcfork", where = asNamespace("parallel"), print = FALSE,
                           tracer = bquote(if (!file.exists(.(flag))) {
                             file.create(.(flag))
                             tools::pskill(.(parent), tools::SIGINT)
                           })))
    res <- tryCatch(
      suppressWarnings(mh_sample_loglik(ll, mode = c(0, 0), V = diag(2), n_draws = 1e5,
                                        chains = 2, cores = 2, df = 10, rw_scale = 0)),
      interrupt = function(cnd) "interrupted")
    if (Sys.getpid() != parent) {
      file.create(file.path(dir, paste0("escaped-", Sys.getpid())))
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    suppressMessages(untrace("mcfork", where = asNamespace("parallel")))
    outcomes <- c(outcomes, if (is.character(res)) res else if (isTRUE(res$incomplete)) {
      "kept"
    } else "complete")
  }
  Sys.sleep(0.5)
  expect_identical(list.files(dir, "^escaped-"), character())
  # Every run took the interrupt here, with the draws so far or before any.
  expect_true(all(outcomes %in% c("kept", "interrupted")), info = paste(outcomes, collapse = " "))
})

test_that("a run whose chains all finish while its workers wind down is complete", {
  skip_without_signals()
  old <- options(morvane.parallel_seconds = 0, morvane.segment_iterations = 500,
                 morvane.interrupt_wait = 20)
  on.exit(options(old))
  parent <- Sys.getpid()
  dir <- tempfile("last-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # The first worker to reach its chain's last segment interrupts this
  # process and then finishes its chain; the other worker is then in its
  # last segment or near it, and finishes within the wait.
  calls <- 0
  process <- parent
  ll <- function(b) {
    if (Sys.getpid() != process) {
      process <<- Sys.getpid()
      calls <<- 0
    }
    calls <<- calls + 1
    if (process != parent && calls == 1800 && dir.create(file.path(dir, "sent"), FALSE)) {
      tools::pskill(parent, tools::SIGINT)
      Sys.sleep(1) # this process takes its interrupt before the chain ends
    }
    -sum((b - m_int$mode)^2)
  }
  set.seed(57)
  got <- tryCatch(collect_warnings(mh_sample_loglik(ll, mode = m_int$mode, V = m_int$V,
                                                    n_draws = 2000, burnin = 0, chains = 2,
                                                    cores = 2, df = 10, rw_scale = 0,
                                                    start = m_int$mode)),
                  interrupt = function(cnd) NULL)
  skip_if(is.null(got), "the interrupt came before any draw was kept")
  expect_true(dir.exists(file.path(dir, "sent")))
  expect_identical(got$warnings, character())
  expect_false(isTRUE(got$value$incomplete))
  expect_equal(got$value$settings$n_draws, 2000)
  expect_identical(nrow(got$value$draws), 4000L)
})
