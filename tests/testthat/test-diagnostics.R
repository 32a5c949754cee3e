posterior_columns <- function(a) {
  f <- function(fn) apply(a, 3, fn)
  suppressWarnings(cbind(rhat = f(posterior::rhat), ess_bulk = f(posterior::ess_bulk),
                         ess_tail = f(posterior::ess_tail), mcse_mean = f(posterior::mcse_mean)))
}

test_that("summary's diagnostics are posterior's on the same array, for one chain too", {
  skip_if_not_installed("posterior")
  for (chains in c(1, 3)) {
    x <- eco_pois_run(chains = chains, n_draws = 200)
    tab <- summary(x)$table
    ref <- posterior_columns(as.array(x))
    expect_equal(tab[, colnames(ref)], ref, label = paste(chains, "chains"))
    expect_true(all(is.finite(tab[, "rhat"])))
  }
  # Chains that disagree: chain 2 shifted by two posterior sds.
  x <- eco_pois_run(chains = 2, n_draws = 200)
  x$draws[x$chain == 2, ] <- sweep(x$draws[x$chain == 2, ], 2, 2 * apply(x$draws, 2, sd), "+")
  expect_gt(min(summary(x)$table[, "rhat"]), 1.1)
})

test_that("coda stands in for posterior, and constant columns have no diagnostics", {
  skip_if_not_installed("coda")
  x <- eco_pois_run(chains = 2, n_draws = 200)
  d <- morvane:::mixing_diagnostics(x, method = "coda")
  mcl <- coda::as.mcmc(x)
  expect_equal(d[, "ess_bulk"], coda::effectiveSize(mcl))
  expect_equal(unname(d[, "rhat"]),
               unname(coda::gelman.diag(mcl, autoburnin = FALSE, multivariate = FALSE)$psrf[, 1]))
  expect_true(all(is.na(d[, "ess_tail"])))
  expect_identical(attr(d, "method"), "coda")
  expect_true(all(is.na(morvane:::mixing_diagnostics(x, method = "none"))))
  # A coefficient held at 0 (as mgcv does with an aliased one): NA, no warning.
  x$draws[, "x1"] <- 0
  for (method in c("coda", if (requireNamespace("posterior", quietly = TRUE)) "posterior")) {
    expect_no_warning(d <- morvane:::mixing_diagnostics(x, method = method))
    expect_true(all(is.na(d["x1", ])))
    expect_true(all(is.finite(d["x2", c("rhat", "ess_bulk", "mcse_mean")])))
  }
  expect_no_warning(warn_poor_mixing(x))
  expect_match(capture.output(print(summary(x))), "^x1 .* NA +NA +NA +NA$", all = FALSE)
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

mixing_messages <- function(code) {
  msgs <- character()
  withCallingHandlers(code, morvane_mixing_warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  msgs
}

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
