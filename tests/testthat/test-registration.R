# Registration of the compiled routines: the table R sees and the absence of
# dynamic symbol lookup.

test_that("exactly the .Call routines are registered with their argument counts", {
  dll <- getLoadedDLLs()[["morvane"]]
  routines <- getDLLRegisteredRoutines(dll)
  counts <- vapply(routines$.Call, function(r) r$numParameters, integer(1))
  expected <- c("_morvane_sampling_likelihood_cpp" = 9L, "_morvane_sampling_mh_cpp" = 16L,
                "_morvane_sampling_mh_family_cpp" = 11L,
                # the blocked sampler: the built-in one's arguments, then threads, batch
                "_morvane_sampling_mh_blocked_cpp" = 18L, "_morvane_sampling_threads_cpp" = 1L,
                # the sampler with a sampled auxiliary parameter, its log posterior,
                # and the observation totals of its run
                "_morvane_sampling_mh_glm_cpp" = 21L, "_morvane_glm_log_posterior_cpp" = 13L,
                "_morvane_glm_totals_states_cpp" = 3L, "_morvane_glm_totals_cpp" = 1L,
                "_morvane_sampling_mh_glm_family_cpp" = 19L,
                "_morvane_glm_family_log_posterior_cpp" = 11L,
                "_morvane_glm_family_totals_cpp" = 2L,
                # the pilot's log posteriors of the columns of a matrix
                "_morvane_sampling_log_posterior_batch_cpp" = 10L,
                # the convergence diagnostics, their fingerprint, the summary's moments
                "_morvane_mixing_diagnostics_cpp" = 3L, "_morvane_draws_fingerprint_cpp" = 2L,
                "_morvane_column_summaries_cpp" = 3L,
                # the threads a pass gets and why; the tests' signal to one thread
                "_morvane_sampling_thread_limit_cpp" = 2L, "_morvane_signal_thread_cpp" = 2L,
                # the tests' passes over the worker threads
                "_morvane_thread_pool_blocks_cpp" = 3L,
                # the front end's check of a count response
                "_morvane_non_whole_counts_cpp" = 1L,
                # the limits the R side reads, the module's family names, and the
                # callback sampler's log posterior at a start
                "_morvane_sampling_limits_cpp" = 0L, "_morvane_sampling_family_names_cpp" = 0L,
                # the Tweedie density with its normalising series
                "_morvane_tweedie_log_density_cpp" = 4L,
                "_morvane_sampling_callback_log_posterior_cpp" = 4L,
                # interrupts held back while a cluster message goes over a connection
                "_morvane_hold_interrupts_cpp" = 1L, "_morvane_forked_child_interrupts_cpp" = 1L,
                "_morvane_take_interrupt_cpp" = 0L,
                # the tests' exact sums of a vector cut into parts, the vector kernels
                # (exp, softplus, log, log1p, expm1, lgamma and the beta's pair of
                # lgamma) and the C library's functions they are measured against
                "_morvane_exact_sum_cpp" = 3L, "_morvane_vector_math_cpp" = 3L,
                "_morvane_lgamma_pair_cpp" = 3L,
                # the tests' cap on the vector builds, and the build in use
                "_morvane_vector_level_cpp" = 1L, "_morvane_vector_level_now_cpp" = 0L,
                # the tests' memory bound of the walk's kept predictors, and a script
                # of their protocol on parts of the rows
                "_morvane_predictor_memory_cap_cpp" = 1L,
                "_morvane_predictor_protocol_cpp" = 13L,
                # rows sharded over a cluster: a node's evaluator and its exact
                # sums, the master's merge and sampler, the mode search's sums
                "_morvane_shard_evaluator_cpp" = 9L, "_morvane_shard_states_cpp" = 2L,
                "_morvane_sharded_log_posterior_cpp" = 4L, "_morvane_merge_states_cpp" = 2L,
                "_morvane_exact_rows_product_cpp" = 2L, "_morvane_exact_cross_states_cpp" = 3L,
                "_morvane_shard_score_cpp" = 9L, "_morvane_sampling_mh_sharded_cpp" = 14L,
                # with a sampled scale: its log posterior and sampler
                "_morvane_sharded_glm_log_posterior_cpp" = 7L,
                "_morvane_sampling_mh_sharded_glm_cpp" = 17L,
                # the mode search's cross-products: rounded for rows in one
                # process, packed states and their merge for rows spread out,
                # and the tests' call of them with an interrupt pending
                "_morvane_exact_gram_cpp" = 2L, "_morvane_exact_cross_packed_cpp" = 2L,
                "_morvane_merge_packed_gram_cpp" = 2L,
                "_morvane_cross_with_interrupt_pending_cpp" = 3L,
                # and the walk by kept predictors over sharded rows
                "_morvane_kept_walk_batch_cpp" = 3L, "_morvane_shard_walk_cpp" = 9L,
                "_morvane_shard_walk_step_cpp" = 2L, "_morvane_shard_walk_counts_cpp" = 1L,
                # a node's connection to the master without Nagle's delays
                "_morvane_tcp_no_delay_cpp" = 1L,
                # the post-processing of a fit: predictions, pointwise
                # log-likelihoods, simulated responses, the R-squared's moments
                "_morvane_linear_predictor_draws_cpp" = 5L,
                "_morvane_pointwise_log_lik_cpp" = 12L, "_morvane_simulate_draws_cpp" = 7L,
                "_morvane_pointwise_relative_eff_cpp" = 13L,
                "_morvane_r2_moments_cpp" = 7L,
                # Hamiltonian moves, and the tests' log posterior with its gradient
                "_morvane_sampling_hmc_cpp" = 15L,
                "_morvane_sampling_log_posterior_gradient_cpp" = 10L,
                # coefficients, smoothing parameters and scale sampled together: the
                # chain, its log posterior, its proposal's draws, the penalty's log
                # pseudo-determinant
                "_morvane_smoothing_mh_cpp" = 9L, "_morvane_smoothing_log_posterior_cpp" = 2L,
                "_morvane_smoothing_proposal_draws_cpp" = 3L,
                "_morvane_smoothing_log_pdet_cpp" = 3L,
                # the mode search's sparse triangle of a wide Hessian
                "_morvane_sparse_upper_cpp" = 4L)
  expect_identical(counts[sort(names(counts))], expected[sort(names(expected))])
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("the namespace holds native symbols for the registered routines", {
  sym <- morvane:::`_morvane_sampling_likelihood_cpp`
  expect_s3_class(sym, "NativeSymbolInfo")
  expect_identical(sym$name, "_morvane_sampling_likelihood_cpp")
  expect_identical(sym$numParameters, 9L)
  expect_identical(sym$dll[["name"]], "morvane")
})

test_that("symbols are found through the table only", {
  dll <- getLoadedDLLs()[["morvane"]]
  expect_false(dll[["dynamicLookup"]])
  args <- list(matrix(1, 1, 1), 0, 1, 1, 0, "gaussian", 1, 1, TRUE)
  by_name <- do.call(.Call, c(list("_morvane_sampling_likelihood_cpp"), args,
                              list(PACKAGE = "morvane")))
  expect_identical(by_name, list(value = -0.5, gradient = 1))
  for (name in c("sampling_likelihood_cpp", "_morvane_no_such_routine")) {
    err <- caught_error(do.call(.Call, c(list(name), args, list(PACKAGE = "morvane"))))
    expect_s3_class(err, "simpleError")
    expect_match(conditionMessage(err), sprintf("\"%s\" not available for .Call()", name),
                 fixed = TRUE)
  }
  # R_init_morvane is an exported C symbol of the library, so only a switched-off
  # symbol search hides it (is.loaded asks without calling it).
  for (name in c("R_init_morvane", "sampling_likelihood_cpp", "_morvane_no_such_routine")) {
    expect_false(is.loaded(name, PACKAGE = "morvane"), info = name)
  }
  expect_true(is.loaded("_morvane_sampling_likelihood_cpp", PACKAGE = "morvane", type = "Call"))
})

test_that("the limits come from the module, and the R side uses them", {
  limits <- morvane:::sampling_limits_cpp()
  expect_identical(limits, c(max_threads = 1024L, max_batch = 1024L, default_batch = 32L,
                             min_threaded_predictors = 65536L,
                             walk_rebuild_interval = 256L))
  expect_identical(morvane:::sampling_limit("max_threads"), limits[["max_threads"]])
  withr::with_options(list(morvane.batch = NULL),
                      expect_identical(morvane:::sampler_batch(), limits[["default_batch"]]))
  # one past the largest is refused by both sides, in the same terms
  expect_error(morvane:::check_threads(limits[["max_threads"]] + 1L),
               sprintf("`threads` must be at most %d.", limits[["max_threads"]]), fixed = TRUE)
  expect_error(morvane:::sampling_threads_cpp(limits[["max_threads"]] + 1L),
               "Invalid compiled sampler inputs.", fixed = TRUE)
  expect_error(morvane:::mixing_diagnostics_cpp(matrix(0, 4, 1), 1L, limits[["max_threads"]] + 1L),
               "Invalid diagnostics inputs.", fixed = TRUE)
})
