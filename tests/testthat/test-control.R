# Control comes back and nothing sampled is lost: signals that reach the
# pool's threads, forks after foreign OpenMP code, repeated time limits,
# restarts of a segment, workers that hang. What could crash or hang runs
# in a child R process with a time limit, so that a regression fails the
# test instead of stopping the suite.

skip_without_fork <- function() {
  skip_on_os("windows")
  skip_if_not(is.function(parallel::mcparallel))
}

test_that("a SIGINT sent to a thread of the pool reaches R's thread, not R's handler there", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!dir.exists("/proc/self/task"))
  skip_if(morvane:::sampling_threads_cpp(2L) < 2L, "no OpenMP threads here")
  res <- run_child(c(
    "library(morvane)",
    "set.seed(1); n <- 20000; X <- cbind(1, rnorm(n)); y <- rpois(n, exp(0.3 + 0.2 * X[, 2]))",
    "fit <- mh_sample(X, y, 'poisson', n_draws = 300, threads = 2, progress = FALSE, chains = 1L, df = 10, rw_scale = 0)",
    "tasks <- setdiff(list.files('/proc/self/task'), as.character(Sys.getpid()))",
    "blocked <- vapply(tasks, function(t) {",
    "  st <- readLines(file.path('/proc/self/task', t, 'status'))",
    "  m <- strtoi(substring(sub('^SigBlk:\\\\s*', '', grep('^SigBlk', st, value = TRUE)), 16), 16L)",
    "  bitwAnd(m, 2L) != 0L", # SIGINT is signal 2, bit 1 of the mask
    "}, logical(1))",
    "cat('threads', length(tasks), 'blocking SIGINT', sum(blocked), '\\n')",
    "for (t in tasks) morvane:::signal_thread_cpp(as.integer(t), 2L)",
    "r <- tryCatch({ Sys.sleep(0.5); 'slept' }, interrupt = function(e) 'interrupted')",
    "fit2 <- mh_sample(X, y, 'poisson', n_draws = 300, threads = 2, progress = FALSE, chains = 1L, df = 10, rw_scale = 0)",
    "cat('alive', r, identical(fit$draws[0, ], fit2$draws[0, ]), '\\n')"
  ))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  line <- grep("^threads", res$output, value = TRUE)
  counts <- as.integer(regmatches(line, gregexpr("[0-9]+", line))[[1]])
  # Every thread but R's own blocks SIGINT (other libraries' threads may do
  # so too); the signal stayed pending there and R carried on.
  expect_gte(counts[1], 1L)
  expect_identical(counts[2], counts[1])
  expect_true(any(grepl("^alive slept TRUE", res$output)))
})

test_that("a held message read survives a SIGINT when another library's threads block nothing", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!dir.exists("/proc/self/task"))
  skip_if_not_installed("mgcv")
  # mgcv's OpenMP threads block no signal. While R's thread holds SIGINT
  # back, the kernel hands a SIGINT sent to the process to one of them, and
  # R's handler there jumped onto R's stack ("stack smashing detected").
  res <- run_child(c(
    "suppressMessages(library(mgcv)); library(morvane)",
    "set.seed(1); n <- 20000; x <- runif(n); y <- rpois(n, exp(sin(3 * x)))",
    "fit <- bam(y ~ s(x), family = poisson, nthreads = 4)",
    "cat('threads', length(list.files('/proc/self/task')), '\\n')",
    "v <- seq_len(1e5) + 0.5; bytes <- serialize(v, NULL); half <- length(bytes) %/% 2L",
    "parent <- Sys.getpid()",
    "for (port in sample(20000:29999, 20)) {",
    "  srv <- tryCatch(serverSocket(port), error = function(e) NULL); if (!is.null(srv)) break",
    "}",
    "sender <- parallel::mcparallel({",
    "  out <- socketConnection(port = port, blocking = TRUE, open = 'a+b')",
    "  readBin(out, 'raw', 1L); writeBin(bytes[seq_len(half)], out); flush(out)",
    "  Sys.sleep(0.2); tools::pskill(parent, tools::SIGINT); Sys.sleep(0.3)",
    "  writeBin(bytes[-seq_len(half)], out); Sys.sleep(0.5); close(out)",
    "}, silent = TRUE)",
    "con <- socketAccept(srv, blocking = TRUE, open = 'a+b', timeout = 30)",
    "got <- NULL; masked <- NA",
    "outcome <- tryCatch({",
    "  got <- morvane:::with_interrupts_held({",
    "    masked <- morvane:::hold_interrupts_cpp(TRUE); morvane:::hold_interrupts_cpp(FALSE)",
    "    writeBin(as.raw(1L), con); unserialize(con)",
    "  })",
    "  Sys.sleep(2); 'not interrupted'",
    "}, interrupt = function(cnd) 'interrupted')",
    "invisible(parallel::mccollect(sender))",
    "cat('read', identical(got, v), 'masked', masked, outcome, '\\n')"
  ))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  threads <- grep("^threads", res$output, value = TRUE)
  expect_gt(as.integer(sub("^threads ([0-9]+).*", "\\1", threads)), 1L) # mgcv's are there
  line <- grep("^read", res$output, value = TRUE)
  expect_length(line, 1L)
  expect_match(line, " interrupted *$")
  # With OpenMP the pool's threads (mgcv's among them) are made to block
  # SIGINT first, and the message is read whole; without it the hold leaves
  # SIGINT to R's thread, and the interrupt may cut the read instead.
  if (morvane:::sampling_threads_cpp(2L) >= 2L) expect_match(line, "^read TRUE masked TRUE")
})

test_that("a forked child runs threaded passes without hanging, whoever ran OpenMP and loaded morvane", {
  skip_without_fork()
  skip_if_not_installed("mgcv")
  skip_if(morvane:::sampling_threads_cpp(2L) < 2L, "no OpenMP threads here")
  # The parent runs mgcv's OpenMP code and never loads morvane; each child
  # loads it (mcparallel, and the nodes of a fork cluster).
  res <- run_child(c(
    "suppressMessages(library(mgcv))",
    "set.seed(1); n <- 3000",
    "d <- data.frame(x = runif(n), z = rnorm(n))",
    "d$y <- rpois(n, exp(sin(3 * d$x) + 0.2 * d$z))",
    "fit <- bam(y ~ s(x) + z, family = poisson, data = d, nthreads = 2)",
    "rows <- rep(seq_len(n), 7)", # enough rows for passes on two threads
    "X <- cbind(1, d$z[rows]); y <- d$y[rows]",
    "run <- function(threads) {",
    "  set.seed(3)",
    "  withCallingHandlers(",
    "    morvane::mh_sample(X, y, 'poisson', n_draws = 200, threads = threads,",
    "                       progress = FALSE, chains = 1L, df = 10, rw_scale = 0)$draws,",
    "    warning = function(w) {",
    "      cat('warning:', conditionMessage(w), '\\n')",
    "      invokeRestart('muffleWarning')",
    "    })",
    "}",
    "job <- parallel::mcparallel(list(run(2), run(1)))",
    "res <- NULL; t0 <- Sys.time()",
    "while (is.null(res) && Sys.time() - t0 < 30) {",
    "  res <- parallel::mccollect(job, wait = FALSE, timeout = 0.5)",
    "}",
    "if (is.null(res)) { tools::pskill(job$pid, tools::SIGKILL); cat('HUNG\\n'); quit(status = 3) }",
    "cat('same draws', identical(res[[1]][[1]], res[[1]][[2]]), '\\n')",
    "cl <- parallel::makeForkCluster(1)",
    "on.exit(parallel::stopCluster(cl))",
    "r <- parallel::clusterCall(cl, function() {",
    "  morvane:::sampling_threads_cpp(2L)",
    "})",
    "cat('fork cluster threads', r[[1]], '\\n')"
  ), timeout = 150)
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(any(grepl("^same draws TRUE", res$output)))
  # The child's passes run on workers it starts itself, not OpenMP's copied
  # pool, so it keeps its threads.
  expect_true(any(grepl("^fork cluster threads 2", res$output)))
  expect_false(any(grepl("^warning:", res$output)))
})

test_that("every setTimeLimit() hit is R's error, however many times it happens", {
  set.seed(1)
  X <- cbind(1, rnorm(200))
  y <- rpois(200, exp(0.3 + 0.2 * X[, 2]))
  run <- function() {
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    on.exit(setTimeLimit())
    mh_sample(X, y, "poisson", n_draws = 1e7, progress = FALSE, chains = 1L, df = 10, rw_scale = 0)
  }
  run_loglik <- function() {
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    on.exit(setTimeLimit())
    mh_sample_loglik(function(b) -sum(b^2), mode = c(0, 0), V = diag(2), n_draws = 1e7,
                     progress = FALSE, chains = 1L, df = 10, rw_scale = 0)
  }
  for (f in list(run, run, run, run_loglik, run_loglik)) {
    outcome <- tryCatch(f(), error = function(e) conditionMessage(e),
                        warning = function(w) paste("warning:", conditionMessage(w)))
    expect_match(outcome, "reached (session )?elapsed time limit")
  }
})

test_that("a restart point is the accepted state: nothing is re-evaluated, draws as one call", {
  # Reference: the routine in one call, with the same log-likelihood (fresh
  # counter, so the same values in the same order).
  one_call <- function(make_loglik, n_draws, rw_scale) {
    morvane:::sampling_mh_family_cpp(matrix(0, 2, 2), c(0, 0), diag(2), c(0, 0), 1,
                                     as.integer(n_draws), 0L, 1L, 5, rw_scale, make_loglik())$bs
  }
  segmented <- function(make_loglik, n_draws, rw_scale) {
    withr::with_options(list(morvane.segment_iterations = 100),
      mh_sample_loglik(make_loglik(), mode = c(0, 0), V = diag(2), n_draws = n_draws,
                       burnin = 0, df = 5, rw_scale = rw_scale, start = c(0, 0),
                       progress = FALSE, chains = 1L))
  }
  cases <- list(
    # -Inf on the 102nd call: in one call a proposal, rejected; at the start
    # of the second segment it used to end the run.
    minus_inf = function() {
      calls <- 0
      function(b) {
        calls <<- calls + 1
        if (calls == 102) -Inf else -sum(b^2) / 2
      }
    },
    nan_later = function() {
      calls <- 0
      function(b) {
        calls <<- calls + 1
        if (calls %% 100 == 2) NaN else -sum(b^2) / 2
      }
    },
    # A simulated likelihood: random, and -Inf one time in ten.
    simulated = function() {
      function(b) if (stats::runif(1) < 0.1) -Inf else -sum(b^2) / 2 + stats::rnorm(1, 0, 0.1)
    }
  )
  for (name in names(cases)) {
    for (rw in c(0, 0.5)) {
      set.seed(11)
      ref <- one_call(cases[[name]], 1000, rw)
      set.seed(11)
      res <- segmented(cases[[name]], 1000, rw)
      expect_false(isTRUE(res$incomplete), label = name)
      expect_identical(unname(res$draws), ref, label = paste(name, rw))
    }
  }
})

test_that("a worker that hangs is stopped with the draws held, naming its chain and worker", {
  skip_without_fork()
  # One worker hangs once it has done some segments; the bound is short for
  # the test. Each case: how the run gets its workers (`setup`, `workers`),
  # the log-likelihood whose calls make one of them hang, the worker the
  # warning must name, and what follows the run.
  cases <- list(
    forked = list(
      seed = 2,
      setup = c("parent <- Sys.getpid()", "claim <- tempfile('hang-claim')"),
      # the first child to claim it hangs; calls are counted in the children
      loglik = c(
        "hang_later <- function(b) {",
        "  if (Sys.getpid() != parent) {",
        "    n <- getOption('calls', 0) + 1; options(calls = n)",
        "    if (n == 400 && dir.create(claim, showWarnings = FALSE)) Sys.sleep(600)",
        "  }",
        "  -sum(b^2) / 2",
        "}"),
      workers = "cores = 2",
      where = "forked worker process [0-9]+",
      warned = character(),
      after = character(),
      said = character()),
    cluster = list(
      seed = 4,
      setup = c(
        "cl <- parallel::makePSOCKcluster(2)",
        "pids <- unlist(parallel::clusterCall(cl, Sys.getpid))",
        "parallel::clusterApply(cl, 1:2, function(i) { options(node = i, calls = 0); NULL })"),
      loglik = c(
        "hang_later <- function(b) {",
        "  n <- getOption('calls', 0) + 1; options(calls = n)",
        "  if (n > 300 && identical(getOption('node'), 2L)) Sys.sleep(600)",
        "  -sum(b^2) / 2",
        "}"),
      workers = "cl = cl",
      where = "worker 2 of `cl`, process [0-9]+ on .*",
      warned = "`cl` cannot be used again",
      # a cluster whose node hung is refused at once
      after = c(
        "again <- tryCatch(mh_sample_loglik(hang_later, mode = c(0, 0), V = diag(2),",
        "                  n_draws = 10, chains = 2, cl = cl, df = 10, rw_scale = 0),",
        "                  error = function(e) conditionMessage(e))",
        "cat('again:', again, '\\n')",
        "tools::pskill(pids, tools::SIGKILL)"),
      said = "^again: `cl` cannot be used: one of its workers hung")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    res <- run_child(c(
      "library(morvane)",
      "options(morvane.segment_iterations = 50, morvane.parallel_seconds = 0)",
      case$setup,
      case$loglik,
      sprintf("set.seed(%d)", case$seed),
      "res <- withCallingHandlers(",
      "  mh_sample_loglik(hang_later, mode = c(0, 0), V = diag(2), n_draws = 1e5, burnin = 0,",
      sprintf("                   chains = 2, %s, progress = FALSE, hang_seconds = 2,", case$workers),
      "                   df = 10, rw_scale = 0),",
      "  warning = function(w) { cat('warning:', conditionMessage(w), '\\n')",
      "                          invokeRestart('muffleWarning') })",
      "cat('kept', res$settings$n_draws, 'incomplete', isTRUE(res$incomplete), '\\n')",
      case$after
    ), timeout = 60)
    expect_identical(res$status, 0L, info = paste(c(name, res$output), collapse = "\n"))
    warn <- grep("^warning: The run was stopped", res$output, value = TRUE)
    expect_length(warn, 1L)
    expect_match(warn, paste0("chain [12] \\(", case$where,
                              "\\) completed no segment for 2 seconds"), label = name)
    for (w in case$warned) expect_match(warn, w, fixed = TRUE, label = name)
    expect_true(any(grepl("^kept [1-9][0-9]* incomplete TRUE", res$output)), label = name)
    for (line in case$said) expect_true(any(grepl(line, res$output)), label = name)
  }
})

test_that("one interrupt returns at once from a cluster whose node is stuck, which is then refused", {
  skip_without_fork()
  # Node 2 sleeps inside a segment and no hang bound applies: only the
  # short wait after the interrupt brings control back.
  res <- run_child(c(
    "library(morvane)",
    "options(morvane.segment_iterations = 50, morvane.parallel_seconds = 0)",
    "cl <- parallel::makePSOCKcluster(2)",
    "pids <- unlist(parallel::clusterCall(cl, Sys.getpid))",
    "parallel::clusterApply(cl, 1:2, function(i) { options(node = i, calls = 0); NULL })",
    "stuck_on_node2 <- function(b) {",
    "  n <- getOption('calls', 0) + 1; options(calls = n)",
    "  if (n > 300 && identical(getOption('node'), 2L)) Sys.sleep(600)",
    "  -sum(b^2) / 2",
    "}",
    "parent <- Sys.getpid()",
    "signal <- parallel::mcparallel({ Sys.sleep(3); tools::pskill(parent, tools::SIGINT) },",
    "                               silent = TRUE)",
    "set.seed(6)",
    "res <- withCallingHandlers(",
    "  mh_sample_loglik(stuck_on_node2, mode = c(0, 0), V = diag(2), n_draws = 1e7, burnin = 0,",
    "                   chains = 2, cl = cl, progress = FALSE, hang_seconds = Inf, df = 10,",
    "                   rw_scale = 0),",
    "  warning = function(w) { cat('warning:', conditionMessage(w), '\\n')",
    "                          invokeRestart('muffleWarning') })",
    "parallel::mccollect(signal)",
    "cat('kept', res$settings$n_draws, 'incomplete', isTRUE(res$incomplete), '\\n')",
    "again <- tryCatch(mh_sample_loglik(stuck_on_node2, mode = c(0, 0), V = diag(2),",
    "                  n_draws = 10, chains = 2, cl = cl, df = 10, rw_scale = 0),",
    "                  error = function(e) conditionMessage(e))",
    "cat('again:', again, '\\n')",
    "tools::pskill(pids, tools::SIGKILL)"
  ), timeout = 60)
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(any(grepl("^warning: `cl` still has unfinished chains and cannot be used again",
                        res$output)))
  expect_true(any(grepl("^warning: The run was interrupted: returning [1-9]", res$output)))
  expect_true(any(grepl("^kept [1-9][0-9]* incomplete TRUE", res$output)))
  expect_true(any(grepl("^again: `cl` cannot be used: one of its workers hung", res$output)))
})

test_that("a stop that reaches a node after its chain ended is answered there and read", {
  skip_without_fork()
  # Chain 2 fails on node 2 once node 1 is in its chain's last segment, so
  # the stop for node 1 arrives while that segment runs: node 1 waits for
  # it to arrive, unread, and ends its chain; parallel's work loop then
  # answers the stop, and that answer must be read by the run, not by the
  # next call. Chain 1's first segment runs here (1 ms a call makes it the
  # only one), so node 1's calls 101 to 150 are its last segment.
  res <- run_child(c(
    "library(morvane)",
    "options(morvane.segment_iterations = 50, morvane.parallel_seconds = 0)",
    "cl <- parallel::makePSOCKcluster(2)",
    "parallel::clusterApply(cl, 1:2, function(i) { options(node = i, calls = 0); NULL })",
    "in_last <- tempfile('in-last'); got_stop <- tempfile('got-stop')",
    "ll <- function(b) {",
    "  Sys.sleep(0.001)",
    "  node <- getOption('node', 0L); n <- getOption('calls', 0) + 1; options(calls = n)",
    "  if (identical(node, 1L) && n == 101) {",
    "    file.create(in_last)",
    "    con <- morvane:::parallel_master_connection(); t0 <- Sys.time()",
    "    repeat {",
    "      if (isTRUE(socketSelect(list(con), timeout = 0.1))) { file.create(got_stop); break }",
    "      if (Sys.time() - t0 > 30) break",
    "    }",
    "  }",
    "  if (identical(node, 2L) && n == 60) {",
    "    t0 <- Sys.time()",
    "    while (!file.exists(in_last) && Sys.time() - t0 < 30) Sys.sleep(0.01)",
    "    stop('boom')",
    "  }",
    "  -sum(b^2) / 2",
    "}",
    "set.seed(7)",
    "err <- tryCatch(withCallingHandlers(",
    "  mh_sample_loglik(ll, mode = c(0, 0), V = diag(2), n_draws = 200,",
    "                   burnin = 0, chains = 2, cl = cl, progress = FALSE,",
    "                   df = 10, rw_scale = 0),",
    "  warning = function(w) {",
    "    cat('warning:', conditionMessage(w), '\\n'); invokeRestart('muffleWarning')",
    "  }), error = function(e) conditionMessage(e))",
    "cat('stop seen on the connection', file.exists(got_stop), '\\n')",
    "cat('ready', identical(parallel::clusterCall(cl, function() 'ready'), list('ready', 'ready')), '\\n')",
    "set.seed(8)",
    "again <- mh_sample_loglik(function(b) -sum(b^2) / 2, mode = c(0, 0), V = diag(2),",
    "                          n_draws = 20, chains = 2, cl = cl, progress = FALSE,",
    "                          df = 10, rw_scale = 0)",
    "cat('again', nrow(again$draws), '\\n')",
    "parallel::stopCluster(cl)"
  ), timeout = 90)
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(any(grepl(
    "^warning: The run was stopped \\(chain 2 failed \\(worker 2 of `cl`.*\\): boom", res$output)))
  expect_true(any(grepl("^stop seen on the connection TRUE", res$output)))
  expect_true(any(grepl("^ready TRUE", res$output)))
  expect_true(any(grepl("^again 40", res$output)))
})
