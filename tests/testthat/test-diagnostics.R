mixing_messages <- function(code) {
  msgs <- character()
  withCallingHandlers(code, morvane_mixing_warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  msgs
}

posterior_columns <- function(a) {
  f <- function(fn) apply(a, 3, fn)
  suppressWarnings(cbind(rhat = f(posterior::rhat), ess_bulk = f(posterior::ess_bulk),
                         ess_tail = f(posterior::ess_tail), mcse_mean = f(posterior::mcse_mean)))
}

# The compiled table of an iterations x chains x columns array.
compiled_columns <- function(a) {
  d <- dim(a)
  morvane:::mixing_diagnostics_cpp(matrix(a, d[1] * d[2], d[3]), d[2], 1L)
}

# Draws with the features the definitions treat specially, each an
# iterations x chains matrix.
diagnostics_cases <- function() {
  set.seed(71)
  ar <- function(n, phi) as.numeric(stats::filter(rnorm(n), phi, method = "recursive"))
  # a Metropolis chain: runs of repeated states, as rejections leave them
  sticky <- function(n) {
    x <- ar(n, 0.5)
    for (i in which(runif(n) < 0.4)[-1]) x[i] <- x[i - 1]
    x
  }
  list(
    one_chain = matrix(sticky(1000), ncol = 1),
    four_chains = matrix(sticky(2000), ncol = 4),
    odd_length = matrix(sticky(3 * 501), ncol = 3),
    apart = cbind(rnorm(400), rnorm(400, 0.5)),
    antithetic = matrix(ar(1000, -0.8), ncol = 2), # the S log10(S) cap
    random_walk = matrix(cumsum(rnorm(4000)), ncol = 1), # autocovariances by FFT
    ties = matrix(rpois(900, 1.5), ncol = 3),
    two_values = matrix(rbinom(600, 1, 0.5), ncol = 2), # folded draws all equal
    stuck_chain = cbind(rnorm(300), rep(0.25, 300)),
    constant = matrix(-1.5, 200, 2),
    tiny_range = matrix(1 + rep(c(0, 2^-60), 100), ncol = 2),
    heavy_tails = matrix(rt(1200, 1), ncol = 2),
    iter_1 = matrix(rnorm(3), nrow = 1),
    iter_2 = matrix(rnorm(8), nrow = 2),
    iter_3 = matrix(rnorm(12), nrow = 3),
    iter_3_one_chain = matrix(rnorm(3), ncol = 1),
    iter_5 = matrix(rnorm(10), nrow = 5),
    iter_6 = matrix(rnorm(6), nrow = 6),
    iter_7 = matrix(rnorm(21), nrow = 7)
  )
}

test_that("the compiled diagnostics are posterior's on every case", {
  skip_if_not_installed("posterior")
  cases <- diagnostics_cases()
  for (name in names(cases)) {
    m <- cases[[name]]
    a <- array(m, c(nrow(m), ncol(m), 1))
    expect_equal(unname(compiled_columns(a)), unname(posterior_columns(a)),
                 tolerance = 1e-8, label = name)
  }
  # The cases whose answer is NA say so by name: nothing for a constant
  # column, nor effective sizes for fewer than three draws per half chain.
  d <- lapply(cases, function(m) compiled_columns(array(m, c(nrow(m), ncol(m), 1)))[1, ])
  expect_true(all(is.na(d$constant)))
  expect_true(all(is.na(d$iter_1)))
  expect_true(all(is.na(d$iter_5[-1])) && !is.na(d$iter_5[["rhat"]]))
  expect_true(all(!is.na(d$iter_6)))
  expect_true(is.finite(d$random_walk[["ess_bulk"]]))
})

test_that("several columns at once, on threads or not, give the columns' own values", {
  cases <- diagnostics_cases()
  m <- do.call(cbind, lapply(cases[c("four_chains", "ties", "constant")], function(m) {
    matrix(m, ncol = 1)[seq_len(300), , drop = FALSE]
  }))
  colnames(m) <- c("a", "b", "c")
  one <- morvane:::mixing_diagnostics_cpp(m, 3L, 1L)
  expect_identical(dimnames(one), list(c("a", "b", "c"),
                                       c("rhat", "ess_bulk", "ess_tail", "mcse_mean")))
  for (j in 1:3) {
    expect_identical(one[j, ], morvane:::mixing_diagnostics_cpp(m[, j, drop = FALSE], 3L, 1L)[1, ])
  }
  expect_identical(morvane:::mixing_diagnostics_cpp(m, 3L, 2L), one)
  skip_on_os("windows")
  # A forked child works on one thread and gets the same table.
  job <- parallel::mcparallel(morvane:::mixing_diagnostics_cpp(m, 3L, 2L))
  there <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(there)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
  }
  expect_identical(there[[1]], one)
  for (bad in list(list(m, 7L, 1L), list(m, 0L, 1L), list(m, 3L, 0L), list(m, NA, 1L))) {
    expect_error(do.call(morvane:::mixing_diagnostics_cpp, bad), "Invalid diagnostics inputs.",
                 fixed = TRUE)
  }
})

test_that("a result keeps its diagnostics, and summary's are posterior's on the same array", {
  skip_if_not_installed("posterior")
  for (chains in c(1, 3)) {
    x <- eco_pois_run(chains = chains, n_draws = 200)
    ref <- posterior_columns(as.array(x))
    expect_equal(x$diagnostics[, colnames(ref)], ref, tolerance = 1e-8, ignore_attr = TRUE)
    tab <- summary(x)$table
    expect_identical(tab[, colnames(ref)], morvane:::mixing_diagnostics(x))
    expect_true(all(is.finite(tab[, "rhat"])))
  }
  # Chains that disagree: chain 2 shifted by two posterior sds. Draws
  # changed after the run have their diagnostics computed again.
  x <- eco_pois_run(chains = 2, n_draws = 200)
  x$draws[x$chain == 2, ] <- sweep(x$draws[x$chain == 2, ], 2, 2 * apply(x$draws, 2, sd), "+")
  expect_gt(min(summary(x)$table[, "rhat"]), 1.1)
  # A result saved without them (an older version), and one whose chains
  # hold different numbers of draws, which as.array() cuts to one length.
  y <- eco_pois_run(chains = 2, n_draws = 200)
  stored <- y$diagnostics
  y$diagnostics <- NULL
  expect_identical(morvane:::mixing_diagnostics(y), stored[, ], ignore_attr = "fingerprint")
  keep <- -(381:400)
  y$draws <- y$draws[keep, ]
  y$chain <- y$chain[keep]
  expect_equal(morvane:::mixing_diagnostics(y, 2:3),
               posterior_columns(as.array(y))[2:3, ], tolerance = 1e-8)
})

test_that("the warnings, the summary and its data frame read the stored values", {
  withr::local_options(morvane.warn_mixing = NULL)
  x <- eco_pois_run(chains = 2, n_draws = 300)
  expect_silent(warn_poor_mixing(x))
  # Stored values that the draws would never give show where they are read.
  x$diagnostics[, "rhat"] <- c(1, 1.5, 2)
  x$diagnostics[, "ess_tail"] <- 50
  msgs <- mixing_messages(warn_poor_mixing(x))
  expect_length(msgs, 2)
  expect_match(msgs[1], "^R-hat is above 1.01 for 2 of 3 coefficients \\(largest 2.00, x2\\)")
  expect_match(msgs[2], "^Tail effective sample size is below 200 .* for 3 of 3 .*smallest 50")
  s <- summary(x, pars = "^x")
  expect_identical(unname(s$table[, "rhat"]), c(1.5, 2))
  expect_identical(as.data.frame(s)$ess_tail, c(50, 50))
  expect_match(capture.output(print(s)), "^x2 .* 2\\.00 ", all = FALSE)
})

test_that("constant columns have no diagnostics and no warning", {
  withr::local_options(morvane.warn_mixing = NULL)
  # A coefficient held at 0, as mgcv does with an aliased one.
  x <- eco_pois_run(chains = 2, n_draws = 200)
  x$draws[, "x1"] <- 0
  d <- morvane:::mixing_diagnostics(x)
  expect_true(all(is.na(d["x1", ])))
  expect_true(all(is.finite(d["x2", ])))
  expect_no_warning(warn_poor_mixing(x))
  expect_match(capture.output(print(summary(x))), "^x1 .* NA +NA +NA +NA$", all = FALSE)
})

test_that("the summary's means, sds and quantiles are colMeans(), sd() and quantile()", {
  set.seed(72)
  d <- cbind(rnorm(1001), rpois(1001, 2), cumsum(rnorm(1001)) * 1e6 + 1e9, 3)
  probs <- c(0, 0.025, 1 / 3, 0.5, 0.975, 1)
  ref <- cbind(colMeans(d), apply(d, 2, sd), t(apply(d, 2, quantile, probs, names = FALSE)))
  expect_identical(morvane:::column_summaries_cpp(d, 4:1, probs), unname(ref[4:1, ]))
  one <- morvane:::column_summaries_cpp(d[1, , drop = FALSE], 1, 0.5)
  expect_identical(one, cbind(d[1, 1], NA_real_, d[1, 1]))
  expect_error(morvane:::column_summaries_cpp(d, 5, 0.5), "Invalid diagnostics inputs.",
               fixed = TRUE)
})

test_that("the summary prints each column in its own format and converts to a data frame", {
  tab <- cbind(mean = c(1234.5678, 0.000123), sd = c(1, 2), "50%" = c(0.5, 1),
               mcse_mean = c(0.012345, NA), rhat = c(1, 1.0049), ess_bulk = c(812.6, NA),
               ess_tail = c(99.5, 1500))
  rownames(tab) <- c("a", "b")
  f <- morvane:::format_summary_table(tab, 3)
  expect_identical(unname(f[, "rhat"]), c("1.00", "1.00"))
  expect_identical(unname(f[, "ess_bulk"]), c("813", "NA"))
  expect_identical(unname(f[, "ess_tail"]), c("100", "1500"))
  expect_identical(trimws(f[, "mcse_mean"]), c(a = "0.012", b = "NA"))
  expect_identical(trimws(f[, "sd"]), c(a = "1", b = "2")) # not padded to the mean's digits
  x <- eco_pois_run(n_draws = 100)
  s <- summary(x, pars = "^x")
  df <- as.data.frame(s)
  expect_identical(names(df), c("variable", colnames(s$table)))
  expect_identical(df$variable, c("x1", "x2"))
  expect_identical(df$rhat, unname(s$table[, "rhat"]))
  out <- capture.output(print(s))
  expect_match(out, "(2 of 3 coefficients)", fixed = TRUE, all = FALSE)
  expect_match(out, sprintf("%.2f", s$table["x1", "rhat"]), fixed = TRUE, all = FALSE)
})

test_that("poor mixing is warned about after sampling, a good run is silent", {
  withr::local_options(morvane.warn_mixing = NULL)
  m <- fe_poisson_model()
  run <- function(V, ..., rw_scale = 0) {
    mh_sample(m$X, m$y, "poisson", m$mode, V, S = m$S, weights = m$weights,
              offset = m$offset, burnin = 20, chains = 2, ..., df = 10, rw_scale = rw_scale)
  }
  set.seed(41)
  expect_silent(good <- run(m$V, n_draws = 1000))
  expect_gt(min(good$accept), 0.5)
  # A proposal 20 times too wide and no random walk: the chains seldom move.
  set.seed(42)
  msgs <- mixing_messages(bad <- run(20 * m$V, n_draws = 300, rw_scale = 0))
  expect_lt(max(bad$accept), 0.1)
  expect_length(msgs, 4)
  expect_match(msgs[1], "^R-hat is above 1.01 for 3 of 3 coefficients \\(largest 1\\.[0-9]{2}, ")
  expect_match(msgs[1], "Run longer chains")
  expect_match(msgs[2], "^Bulk effective sample size is below 200 \\(100 per chain\\)")
  expect_match(msgs[3], "^Tail effective sample size is below 200 .*Run more draws")
  expect_match(msgs[4], sprintf("^The t proposal's acceptance rate is below 0.1 \\(chain 1: %s, chain 2: %s\\)",
                                signif(bad$accept[1], 2), signif(bad$accept[2], 2)))
  expect_match(msgs[4], "Centre it at the posterior mode")
  withr::with_options(list(morvane.warn_mixing = FALSE), {
    set.seed(42)
    expect_silent(run(20 * m$V, n_draws = 300, rw_scale = 0))
  })
  # R-hat alone, on chains that disagree in one coefficient.
  good$draws[good$chain == 2, "x1"] <- good$draws[good$chain == 2, "x1"] + 0.3
  msgs <- mixing_messages(warn_poor_mixing(good))
  expect_match(msgs, "^R-hat is above 1.01 for 1 of 3 coefficients \\(largest [0-9.]+, x1\\)",
               all = FALSE)
  expect_false(any(grepl("acceptance", msgs)))
})
