test_that("bad models are refused before anything is sampled, with what to give instead", {
  m <- fe_poisson_model()
  X <- m$X
  y <- m$y
  bad <- list(
    list(quote(mh_sample(X, y, "poisson", S = diag(c(1, -0.5, 1)),
                         chains = 1L, df = 10, rw_scale = 0)),
         "`S` must be positive semi-definite \\(a penalty\\); its smallest eigenvalue is -0.5"),
    list(quote(mh_sample(X, y, "poisson", S = matrix(c(1, 0, 0, 0, 1, 2, 0, 0, 1), 3),
                         chains = 1L, df = 10, rw_scale = 0)),
         "`S` must be a symmetric matrix"),
    list(quote(mh_sample(X, y + 0.25, "poisson", chains = 1L, df = 10, rw_scale = 0)),
         "`y` must hold whole counts for family \"poisson\"; 60 values are not \\(the first, element 1, is"),
    list(quote(mh_sample(X, replace(y, 7, 2.5), "nb", theta = 2,
                         chains = 1L, df = 10, rw_scale = 0)),
         "whole counts for family \"nb\"; 1 value is not \\(the first, element 7, is 2.5\\)"),
    # A long response: the count and the first element over all of it,
    # written out in full.
    list(quote(mh_sample(cbind(rep(1, 2e5)), replace(rep(1, 2e5), c(100000, 100001, 150000),
                                                     0.5), "poisson",
                         chains = 1L, df = 10, rw_scale = 0)),
         "whole counts for family \"poisson\"; 3 values are not \\(the first, element 100000, is 0.5\\)"),
    list(quote(mh_sample(X, factor(y), "poisson", chains = 1L, df = 10, rw_scale = 0)),
         "`y` is a factor; the count families need whole non-negative counts"),
    list(quote(mh_sample(X, factor(y > 1, labels = c("no", "yes")), binomial(),
                         chains = 1L, df = 10, rw_scale = 0)),
         "`y` is a factor; for the binomial give the proportion .*as.numeric\\(y == \"yes\"\\)"),
    list(quote(mh_sample(data.frame(a = 1, f = factor(rep(1:2, 30))), y, "poisson",
                         chains = 1L, df = 10, rw_scale = 0)),
         "`X` is a data frame with columns that are not numeric \\(`f`\\); build the model matrix with model.matrix\\(\\)"),
    list(quote(mh_sample(X, y, "poisson", n_draws = 1e10, chains = 1L, df = 10, rw_scale = 0)),
         "`n_draws` must be a single whole number of at least 1 and at most 2147483647"),
    list(quote(mh_sample_loglik(function(b) -sum(b^2), mode = c(0, 0), V = diag(2),
                                S = diag(c(-1, 1)), chains = 1L, df = 10, rw_scale = 0)),
         "`S` must be positive semi-definite")
  )
  rng <- fe_rng_state()
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
  expect_identical(fe_rng_state(), rng)
  # Whole counts stored as doubles, semi-definite penalties (mgcv's sums
  # carry rounding-level negative eigenvalues) and numeric data frames pass.
  S <- crossprod(matrix(c(1, 2, 3, 2, 4, 6), 2)) # rank 1
  S[2, 2] <- S[2, 2] - 1e-12
  set.seed(1)
  a <- mh_sample(as.data.frame(X), as.double(y), "poisson", S = S, n_draws = 30,
                 chains = 1L, df = 10, rw_scale = 0)
  set.seed(1)
  b <- mh_sample(X, y, "poisson", S = S, n_draws = 30, chains = 1L, df = 10, rw_scale = 0)
  expect_identical(a$draws, b$draws)
})

test_that("the memory check counts the predictors kept on this machine's shard nodes", {
  here <- Sys.info()[["nodename"]]
  sh <- list(nodes = list(list(host = here, n = 1000), list(host = "elsewhere", n = 5000),
                          list(host = here, n = 500)))
  # 4 pairs and the state's column over the 1,500 rows held here.
  expect_identical(morvane:::shard_kept_bytes(sh, 4L), 8 * 1500 * 9)
  expect_identical(morvane:::shard_kept_bytes(sh, 0L), 0)
  withr::local_options(morvane.memory_limit = 1e5)
  expect_error(morvane:::check_run_memory(10, 1, 3, node_kept = 8 * 1500 * 9),
               "108 kB of linear predictors that the random walk keeps on the shard nodes",
               fixed = TRUE)
  expect_silent(morvane:::check_run_memory(10, 1, 3))
})

test_that("a run whose draws would not fit in memory is refused at once with the size", {
  m <- fe_poisson_model()
  withr::local_options(morvane.memory_limit = 1e6)
  rng <- fe_rng_state()
  # 8 bytes x 10^5 draws x 2 chains x 3 coefficients, twice: 9.6 MB.
  expect_error(mh_sample(m$X, m$y, "poisson", n_draws = 1e5, chains = 2, df = 10, rw_scale = 0),
               paste0("would not fit in memory: 100000 draws x 2 chains x 3 parameters need ",
                      "about 9.6 MB \\(4.8 MB of draws.*but 1 MB is the limit set by ",
                      "options\\(morvane.memory_limit\\)"))
  expect_error(mh_sample_loglik(function(b) -sum(b^2), mode = c(0, 0), V = diag(2),
                                n_draws = 1e6,
                                chains = 1L, df = 10, rw_scale = 0), "would not fit in memory")
  expect_identical(fe_rng_state(), rng)
  expect_s3_class(mh_sample(m$X, m$y, "poisson", n_draws = 100,
                            chains = 1L, df = 10, rw_scale = 0), "morvane_mh")
  withr::local_options(morvane.memory_limit = -1)
  expect_error(mh_sample(m$X, m$y, "poisson", n_draws = 100, chains = 1L, df = 10, rw_scale = 0),
               "must be a positive number of bytes")
  # Without the option, the memory the machine reports bounds the run:
  # 2^31 - 1 draws of 3 coefficients (52 GB, twice) exceed any machine
  # this runs on, and the refusal comes before any work.
  withr::local_options(morvane.memory_limit = NULL)
  skip_if(is.na(morvane:::available_memory_bytes()) ||
            morvane:::available_memory_bytes() > 1e11)
  expect_error(mh_sample(m$X, m$y, "poisson", n_draws = .Machine$integer.max,
                         chains = 1L, df = 10, rw_scale = 0),
               "of memory is available")
})

test_that("the linear predictors kept by the random walk count in the memory check", {
  set.seed(5)
  X <- cbind(1, rnorm(2000))
  y <- rpois(2000, exp(0.2 + 0.3 * X[, 2]))
  # 100 draws need a few kB; the walk keeps up to 65 predictor columns of
  # 2000 rows per chain, 1.04 MB, over the limit.
  withr::local_options(morvane.memory_limit = 1e6)
  expect_s3_class(mh_sample(X, y, "poisson", n_draws = 100, chains = 1L, df = 10, rw_scale = 0),
                  "morvane_mh")
  expect_error(mh_sample(X, y, "poisson", n_draws = 100, chains = 1L, df = 10, rw_scale = 0.3),
               "up to 1.04 MB per chain of linear predictors kept by the random walk")
  expect_error(mh_sample(X, y, "poisson", n_draws = 100, chains = 1L), "kept by the random walk")
})

test_that("mh_gam keeps the binomial fits mgcv accepts with fractional trials", {
  skip_if_not_installed("mgcv")
  skip_if_not_installed("rstantools")
  set.seed(71)
  dat <- data.frame(x = runif(60), w = runif(60, 1, 4))
  dat$p <- rbinom(60, 4, plogis(dat$x - 0.5)) / 4
  fit <- suppressWarnings(mgcv::gam(p ~ x, family = binomial, weights = w, data = dat))
  x <- mh_gam(fit, n_draws = 40, chains = 1L, df = 10, rw_scale = 0)
  expect_true(all(is.finite(rstantools::log_lik(x))))
  expect_error(rstantools::posterior_predict(x), "must be whole")
  expect_identical(dim(rstantools::posterior_epred(x)), c(40L, 60L))
  withr::with_options(list(morvane.memory_limit = 1e4),
                      expect_error(mh_gam(fit, n_draws = 1000,
                                          chains = 1L, df = 10, rw_scale = 0), "would not fit in memory"))
  # A count model of fractions is refused, naming the fit's response.
  dat$r <- rpois(60, 3) + 0.5
  fit <- suppressWarnings(mgcv::gam(r ~ x, family = poisson, data = dat))
  expect_error(mh_gam(fit,
                      chains = 1L, df = 10, rw_scale = 0), "The response of `object` must hold whole counts for family \"poisson\"")
})

test_that("values beyond what a model can be evaluated at are refused with what was given", {
  set.seed(9)
  n <- 80
  x <- rnorm(n)
  X <- cbind(1, x)
  counts <- rpois(n, exp(0.5 + 0.3 * x))
  yg <- rgamma(n, 2, 2)
  dat <- data.frame(counts = counts, x = x, yg = yg)
  bad <- list(
    list(quote(mh_sample(X, counts, "nb", theta = 1e300, n_draws = 10, chains = 1L)),
         "`theta` is 1e\\+300, beyond the largest size .*use family \"poisson\""),
    list(quote(family_loglik(X, c(0, 0), counts, "nb", theta = 1e300)),
         "`theta` is 1e\\+300, beyond the largest size"),
    list(quote(mh_glm(counts ~ x, family = MASS::negative.binomial(1e300), data = dat,
                      n_draws = 10, chains = 1L)),
         "The negative binomial `family`'s size \\(theta\\) is 1e\\+300"),
    list(quote(mh_sample(X, yg * 1e300, "gamma", n_draws = 10, chains = 1L)),
         "`y` reaches [0-9.]+e\\+300 in magnitude; with a sampled scale \\(family \"gamma\"\\).*or give `scale`"),
    list(quote(mh_glm(I(yg * 1e300) ~ x, family = Gamma(link = "log"), data = dat,
                      n_draws = 10, chains = 1L)),
         "`y` reaches [0-9.]+e\\+300 in magnitude.*Rescale it \\(dividing by a power of 10; with the log link that moves only the intercept\\)\\.$"),
    list(quote(mh_glm(I(yg * 1e300) ~ x, data = dat, n_draws = 10, chains = 1L)),
         "with a sampled scale \\(family \"gaussian\"\\)")
  )
  if (!requireNamespace("MASS", quietly = TRUE)) bad[[3]] <- NULL
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]])[1])
  # A fixed scale needs no squares of the response, and a large size is used.
  fit <- suppressWarnings(mh_sample(X, yg * 1e300, "gamma", scale = 0.5, n_draws = 10,
                                    chains = 1L))
  expect_true(all(is.finite(fit$draws)))
  fit <- suppressWarnings(mh_sample(X, counts, "nb", theta = 1e100, n_draws = 10, chains = 1L))
  expect_true(all(is.finite(fit$draws)))
})

test_that("a summary of draws whose rows lost their chain numbers says so", {
  m <- fe_poisson_model()
  set.seed(2)
  fit <- mh_sample(m$X, m$y, "poisson", m$mode, m$V, n_draws = 20, chains = 2L, df = 10,
                   rw_scale = 0)
  cut <- fit
  cut$draws <- cut$draws[-1, ]
  message <- "The draws have 39 rows but `chain` holds 40 chain numbers; each row of `draws`"
  expect_error(summary(cut), message)
  expect_error(as.array(cut), message)
  expect_error(as.matrix(cut, chains = 1), message)
  # Both cut together: a shorter first chain, summarised as the rest.
  cut$chain <- cut$chain[-1]
  expect_identical(dim(as.array(cut)), c(19L, 2L, 3L))
  expect_s3_class(summary(cut), "summary.morvane_mh")
})

test_that("mh_gam() refuses a fit whose Vp does not match its coefficients", {
  skip_if_not_installed("mgcv")
  set.seed(5)
  dat <- data.frame(x = runif(60), z = rnorm(60))
  dat$y <- rpois(60, exp(1 + dat$z / 2))
  fit <- mgcv::gam(y ~ z + x, family = poisson, data = dat)
  fit$Vp <- fit$Vp[-1, -1]
  expect_error(mh_gam(fit, n_draws = 10, chains = 1L),
               "`object\\$Vp` must be the 3 x 3 posterior covariance matrix of the 3 coefficients of `object`, not a 2 x 2 matrix.")
})

test_that("mh_glm() warns of non-integer binomial counts, as glm() does", {
  set.seed(8)
  dat <- data.frame(x = rnorm(40))
  dat$s <- rbinom(40, 3, plogis(dat$x))
  dat$y <- dat$s / 3
  dat$w <- 3
  expect_warning(fit <- mh_glm(cbind(s + 0.5, 1) ~ x, family = binomial, data = dat,
                               n_draws = 20, chains = 1L),
                 "non-integer counts in 40 rows \\(the first, row 1, has [0-9.]+ successes out of [0-9.]+ trials\\), as glm\\(\\) warns")
  # posterior_predict() refuses the fractional trials the warning spoke of.
  expect_error(rstantools::posterior_predict(fit), "must be whole")
  expect_warning(mh_glm(I(y * 0.5) ~ x, family = binomial, data = dat, weights = w,
                        n_draws = 20, chains = 1L),
                 "The binomial response has non-integer counts")
  # Whole counts, as proportions with trials or as cbind(), pass silently.
  for (f in list(y ~ x, cbind(s, 3 - s) ~ x)) {
    expect_no_warning(suppressMessages(
      withCallingHandlers(mh_glm(f, family = binomial, data = dat, weights = w,
                                 n_draws = 20, chains = 1L),
                          warning = function(w) {
                            if (!grepl("non-integer", conditionMessage(w))) {
                              invokeRestart("muffleWarning")
                            }
                          })))
  }
})

test_that("shard_data() with `X` refuses arguments meant for `load`", {
  cl <- parallel::makePSOCKcluster(1)
  on.exit(stop_cluster_fully(cl))
  X <- cbind(1, rnorm(10))
  y <- rpois(10, 1)
  expect_error(shard_data(cl, X = X, y = y, wieghts = rep(1, 10)),
               "shard_data\\(\\) with `X` takes no further arguments \\(`wieghts` given\\)")
  expect_error(shard_data(cl, X = X, y = y, path = "a", node = 2),
               "\\(`path`, `node` given\\)")
  sh <- shard_data(cl, X = X, y = y)
  expect_s3_class(sh, "morvane_shards")
  shard_drop(sh)
})

test_that("messages say what was given and what is wanted", {
  skip_if_not_installed("mgcv")
  set.seed(1)
  X <- cbind(1, rnorm(50))
  y <- rpois(50, 2)
  expect_error(mh_sample(X, y, mgcv::negbin(c(1, 5)), n_draws = 5, chains = 1L, df = 10, rw_scale = 0),
               "negative binomial family with 2 sizes (1, 5), but sampling needs one fixed size",
               fixed = TRUE)
  expect_error(mh_sample_loglik(function(b) Sys.Date(), mode = 0, V = matrix(1), n_draws = 5, chains = 1L, df = 10, rw_scale = 0),
               "an object of class \"Date\"", fixed = TRUE)
  expect_error(mh_sample_loglik(function(b) factor("a"), mode = 0, V = matrix(1), n_draws = 5, chains = 1L, df = 10, rw_scale = 0),
               "an object of class \"factor\"", fixed = TRUE)
  expect_error(mh_sample_loglik(function(b) 1:2, mode = 0, V = matrix(1), n_draws = 5, chains = 1L, df = 10, rw_scale = 0),
               "an integer vector of length 2", fixed = TRUE)
  # Values that go wrong only after the first segment, where the compiled
  # sampler sees them.
  late <- function(value) {
    calls <- 0
    function(b) {
      calls <<- calls + 1
      if (calls > 30) value else -sum(b^2)
    }
  }
  withr::local_options(morvane.segment_iterations = 20)
  for (case in list(list("junk", "an object of type character"),
                    list(c(1, 2), "a vector of length 2"),
                    list(complex(real = 1, imaginary = 1), "an object of type complex"))) {
    expect_error(mh_sample_loglik(late(case[[1]]), mode = 0, V = matrix(1), n_draws = 100,
                                  burnin = 0, progress = FALSE, chains = 1L, df = 10, rw_scale = 0),
                 paste("`loglik` must return a single number, but during the run it returned",
                       case[[2]]), fixed = TRUE, class = "morvane_loglik_error")
  }
})
