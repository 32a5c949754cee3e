# mh_gam(smoothing = "sampled") against NUTS on the same joint density
# (helper-smoothing-stan.R). Slow (Stan compiles and samples for about 15
# minutes), so it runs only when MORVANE_STAN_TESTS is "true"; rstan also
# needs BH's boost headers (MORVANE_STAN_BH_LIBRARY, see
# bench/bench-smoothing-stan.R).
skip_if_not(identical(Sys.getenv("MORVANE_STAN_TESTS"), "true"),
            "set MORVANE_STAN_TESTS=true to compare with Stan")
skip_if_not_installed("mgcv")
skip_if_not_installed("rstan")
skip_if_not_installed("posterior")
bh <- stan_reference_bh_library()
skip_if(is.null(bh), "no BH with boost's headers (set MORVANE_STAN_BH_LIBRARY)")

test_that("sampled smoothing agrees with NUTS on poisson and binomial fits with a te()", {
  sm <- stan_reference_model(bh)
  fits <- stan_reference_fits(n = 600L)
  rows <- round(seq(1, 600, length.out = 20))
  for (nm in names(fits)) {
    ref <- stan_reference_data(fits[[nm]])
    # The log smoothing parameters' marginals are skewed with long right
    # tails, so their sds carry a few times the Monte Carlo error that the
    # bulk ESS suggests: 12,000 draws of NUTS and 100,000 of ours keep it
    # near 3 %, a third of the tolerance. With 1,000 warm-up iterations
    # NUTS reached less of the tails (a binomial sd 5 % short of both ours
    # and its own with a longer warm-up).
    nuts <- suppressWarnings(stan_reference_draws(sm, ref, rows, n_draws = 3000L,
                                                  warmup = 3000L, seed = 1L))
    # The reference itself must be sound before it can judge.
    expect_equal(nuts$divergences, 0, label = paste(nm, "NUTS divergences"))
    expect_gte(nuts$ess, 400)
    set.seed(1)
    ours <- morvane_reference_draws(fits[[nm]], ref, rows, n_draws = 25000L)
    cmp <- reference_comparison(ours$draws, nuts$draws, ours$names)
    bad <- cmp[abs(cmp$z) >= 4 | abs(cmp$sd_ratio - 1) >= 0.1, ]
    expect(nrow(bad) == 0L, paste0(nm, ": ", paste(capture.output(print(bad, digits = 3)),
                                                   collapse = "\n")))
    # every log smoothing parameter and all 20 rows were compared
    expect_setequal(cmp$quantity, c(names(fits[[nm]]$sp), paste0("eta[", rows, "]")))
  }
})
