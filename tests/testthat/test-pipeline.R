# The one pipeline of a run (R/pipeline.R) and the records of the kinds of
# model it runs (R/kind-*.R): every record holds what run_model() and the
# run call, and a kind is its record and its entry, nothing else.

kinds <- morvane:::model_kinds

test_that("every kind's record holds the operations the pipeline and the run call", {
  required <- c("segment", "log_posterior", "mode", "curvature", "settings")
  optional <- c("start_ok", "given_mode", "given_V", "given_start", "open", "finish",
                "on_error", "for_worker", "hmc")
  flags <- c("check_starts", "checks_own_start")
  for (nm in names(kinds)) {
    rec <- kinds[[nm]]
    expect_true(all(required %in% names(rec)), label = nm)
    # a misspelt operation would be silently skipped
    expect_setequal(setdiff(names(rec), c(required, optional, flags, "pilot", "bad_start",
                                          "first_segment")), character())
    for (f in intersect(names(rec), c(required, optional))) {
      expect_true(is.function(rec[[f]]), label = paste(nm, f))
    }
    expect_true(rec$pilot %in% c("builtin", "callback"), label = nm)
    expect_true(is.character(rec$bad_start) && length(rec$bad_start) == 1L, label = nm)
    expect_true(rec$first_segment >= 1, label = nm)
    for (f in intersect(names(rec), flags)) expect_true(is.logical(rec[[f]]), label = nm)
  }
  expect_error(morvane:::model_kind("nonesuch"), "internal error: no chain model of kind")
})

test_that("a kind the run has never seen needs only its record and an entry", {
  m <- fe_poisson_model()
  ns <- asNamespace("morvane")
  unlockBinding("model_kinds", ns)
  on.exit({
    assign("model_kinds", kinds, envir = ns)
    lockBinding("model_kinds", ns)
  })
  assign("model_kinds", c(kinds, list(copy = kinds$builtin)), envir = ns)
  set.seed(3)
  ref <- mh_sample(m$X, m$y, "poisson", S = m$S, weights = m$weights, offset = m$offset,
                   n_draws = 40, burnin = 10, chains = 2, progress = FALSE)
  model <- morvane:::builtin_model(m$X, m$S, m$y, m$weights, m$offset, "poisson", 1, NULL)
  model$kind <- "copy"
  auto <- morvane:::auto_controls(NULL, "auto")
  ctl <- morvane:::check_controls(40L, 10L, 1L, auto$df, auto$rw_scale, 2L, 3L)
  exec <- morvane:::check_execution(1L, NULL, FALSE, NULL, threads = 1L)
  given <- list(mode = NULL, V = NULL, R = NULL, tune_scale = TRUE)
  set.seed(3)
  res <- morvane:::run_model(model, given, ctl, auto, exec, NULL, colnames(m$X), quote(copy()))
  # The same proposal, tuning, starts and draws as the built-in kind's.
  expect_identical(res$draws, ref$draws)
  expect_identical(res$accept, ref$accept)
  expect_identical(res$proposal, ref$proposal)
  expect_identical(res$tuning$df, ref$tuning$df)
})

test_that("a sampled scale completes a mode, V and starts given for the coefficients", {
  # The log of sigma joins the caller's coefficients at its most probable
  # value given them, and V gains its conditional variance; a given full
  # vector (mh_glm()'s) is left as it is.
  set.seed(4)
  X <- cbind(1, rnorm(80))
  y <- drop(X %*% c(1, 2)) + rnorm(80, sd = 0.5)
  gm <- morvane:::sampled_scale_model(X, y, "gaussian", matrix(0, 2, 2), rep(1, 80),
                                      rep(0, 80))
  rec <- kinds$glm
  beta <- c(1, 2)
  full <- rec$given_mode(gm, beta, 1L)
  expect_length(full, 3L)
  expect_equal(exp(full[3]), sqrt(sum((y - X %*% beta)^2) / 79), tolerance = 1e-6)
  V <- rec$given_V(gm, full, diag(0.01, 2), 1L)
  expect_identical(dim(V), c(3L, 3L))
  expect_identical(V[1:2, 1:2], diag(0.01, 2))
  expect_true(V[3, 3] > 0 && all(V[3, 1:2] == 0))
  expect_identical(rec$given_start(gm, beta, 1L), full)
  gm$aux_from_coef <- NULL
  expect_identical(rec$given_mode(gm, full, 1L), full)
  expect_identical(rec$given_start(gm, full, 1L), full)
})
