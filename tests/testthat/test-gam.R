skip_if_not_installed("mgcv")

d <- gam_data()
cases <- gam_cases(d)
fits <- lapply(cases, function(case) suppressWarnings(case$fit()))

test_that("every accepted fit is the mode of the rebuilt posterior, with its curvature", {
  # mgcv's estimate maximises its penalised likelihood, so a Newton step of
  # the rebuilt log posterior from coef(fit) must be negligible against the
  # posterior sd; a penalty matrix that is missing, misplaced or in the wrong
  # parameterisation gives steps of order one. For canonical links the
  # Hessian of l(beta) - beta'S beta / (2 scale) is -(X'WX + S)/scale, which
  # is what mgcv inverts into Vp. gam() agrees to 1e-9 here; bam() forms Vp
  # less precisely (a few 1e-6 for the t2 fit), so its tolerance is looser,
  # and the Vp of a gamm() fit carries lme's scale, n/(n - 1) times sig2.
  for (nm in names(Filter(function(case) is.null(case$refused), cases))) {
    b <- fits[[nm]]
    inp <- mh_gam_inputs(b)
    kept <- setdiff(names(coef(b)), inp$fixed)
    expect_identical(inp$mode, coef(b)[kept], label = nm)
    expect_identical(nrow(inp$X), length(b$y), label = nm)
    expect_identical(inp$scale, b$sig2, label = nm)
    step <- drop(inp$V %*% gam_lp_gradient(inp, inp$mode)) / sqrt(diag(inp$V))
    expect_lt(max(abs(step)), 1e-4, label = nm)
    if (cases[[nm]]$canonical) {
      H <- gam_lp_hessian(inp, inp$mode)
      Vinv <- solve(inp$V)
      sd_inv <- sqrt(diag(Vinv))
      tol <- if (inherits(b, "bam")) 1e-4 else if (grepl("^gamm", nm)) 1e-2 else 1e-6
      expect_lt(max(abs(-H - Vinv) / outer(sd_inv, sd_inv)), tol, label = nm)
    }
  }
})

test_that("families, responses and weights map to the built-in families", {
  one_each <- c("tp_cr_gaussian", "ts_cs_poisson", "cc_ps_cp_binomial", "t2_gamma",
                "parapen_fixed_sp_nb", "fx_negbin")
  expect_identical(unname(vapply(fits[one_each], function(b) mh_gam_inputs(b)$family, "")),
                   c("gaussian", "poisson", "binomial", "gamma", "nb", "nb"))
  nb <- mh_gam_inputs(fits$parapen_fixed_sp_nb)
  expect_identical(nb$theta, fits$parapen_fixed_sp_nb$family$getTheta(TRUE))
  expect_identical(mh_gam_inputs(fits$fx_negbin)$theta, 3)
  expect_null(mh_gam_inputs(fits$ts_cs_poisson)$theta)
  # cbind(), a factor and proportions with weights give the same binomial data.
  cb <- mh_gam_inputs(fits$cc_ps_cp_binomial)
  expect_equal(cb$y, d$succ / 5)
  expect_equal(cb$weights, rep(5, nrow(d)))
  prop <- mh_gam_inputs(fits$select_binomial_proportion)
  expect_equal(prop[c("y", "weights")], cb[c("y", "weights")])
  expect_equal(mh_gam_inputs(fits$id_binomial_factor)$y, as.numeric(d$yb == "yes"))
  # Prior weights and both ways of giving an offset reach the likelihood.
  expect_equal(mh_gam_inputs(fits$tp_cr_gaussian)$weights, d$w)
  expect_equal(mh_gam_inputs(fits$ts_cs_poisson)$offset, d$off)
  expect_equal(mh_gam_inputs(fits$re_fs_poisson)$offset, d$off)
  expect_equal(mh_gam_inputs(fits$bam_t2_poisson)$offset, d$off)
})

test_that("a t2() penalty is taken in the parameterisation of the reported coefficients", {
  # The fault this pins: the penalties a t2() smooth is fitted with act on
  # other coefficients than those coef() reports. Its gaussian penalty
  # follows from Vp in closed form.
  for (nm in c("t2_gaussian", "te_ti_gaussian")) {
    b <- fits[[nm]]
    inp <- mh_gam_inputs(b)
    S_from_vp <- b$sig2 * solve(b$Vp) - crossprod(inp$X)
    expect_equal(inp$S, unname(S_from_vp), tolerance = 1e-7, label = nm)
  }
  air <- airquality[complete.cases(airquality), ]
  b <- mgcv::gam(Ozone ~ t2(Temp, Wind), family = Gamma(link = "log"), data = air,
                 method = "REML")
  inp <- mh_gam_inputs(b)
  expect_lt(max(abs(gam_lp_gradient(inp, coef(b)))), 1e-6)
  # With the penalties of the fitting parameterisation the chain accepted
  # 0.002 of its t proposals; with the right ones the proposal from Vp fits.
  set.seed(4)
  expect_gt(min(mh_gam(b, n_draws = 500, chains = 2, df = 10, rw_scale = 0)$accept), 0.3)
})

test_that("na.exclude fits use exactly the rows the fit used", {
  b <- fits$na_exclude_gaussian
  inp <- mh_gam_inputs(b)
  omit <- mgcv::gam(yg ~ s(x0) + s(x1), data = d[-gam_na_rows, ],
                    method = "REML")
  X_omit <- predict(omit, type = "lpmatrix")
  attr(X_omit, "model.offset") <- NULL
  expect_equal(unname(inp$X), unname(X_omit), tolerance = 1e-10)
  expect_identical(inp$y, as.numeric(b$y))
  set.seed(3)
  res <- mh_gam(b, n_draws = 50, burnin = 10, chains = 1L, df = 10, rw_scale = 0)
  expect_identical(colnames(res$draws), names(coef(b)))
})

test_that("aliased coefficients are kept as constant zero columns", {
  b <- fits$aliased_gaussian
  fixed <- names(coef(b))[diag(b$Vp) == 0]
  expect_length(fixed, 1L)
  inp <- mh_gam_inputs(b)
  expect_identical(inp$fixed, fixed)
  expect_identical(ncol(inp$X), length(coef(b)) - 1L)
  expect_false(fixed %in% colnames(inp$V))
  set.seed(8)
  res <- mh_gam(b, n_draws = 200, burnin = 50, chains = 2, df = 10, rw_scale = 0)
  expect_identical(colnames(res$draws), names(coef(b)))
  expect_identical(res$fixed, fixed)
  expect_true(all(res$draws[, fixed] == 0))
  # The diagnostics kept with the result cover the restored column (NA) and
  # are still those of its draws.
  stored <- morvane:::stored_diagnostics(res)
  expect_identical(rownames(stored), names(coef(b)))
  expect_true(all(is.na(stored[fixed, ])))
  expect_identical(stored, morvane:::draws_diagnostics(res))
  expect_true(all(apply(res$draws[, setdiff(names(coef(b)), fixed)], 2, sd) > 0))
  # The identifiable columns are exactly the chain of the reduced inputs,
  # and a start for every coefficient is accepted.
  set.seed(8)
  direct <- mh_sample(inp$X, inp$y, inp$family, inp$mode, inp$V, S = inp$S,
                      weights = inp$weights, offset = inp$offset, scale = inp$scale,
                      n_draws = 200, burnin = 50, chains = 2, df = 10, rw_scale = 0)
  expect_identical(unname(res$draws[, colnames(direct$draws)]), unname(direct$draws))
  set.seed(8)
  from_full <- mh_gam(b, n_draws = 200, burnin = 50, chains = 2, start = coef(b),
                      df = 10, rw_scale = 0)
  set.seed(8)
  from_kept <- mh_gam(b, n_draws = 200, burnin = 50, chains = 2,
                      start = coef(b)[setdiff(names(coef(b)), fixed)], df = 10, rw_scale = 0)
  expect_identical(from_full$draws, from_kept$draws)
  expect_equal(res$model$X %*% t(res$draws[1:3, ]), inp$X %*% t(direct$draws[1:3, ]),
               tolerance = 1e-12)
  expect_length(mh_gam(fits$tp_cr_gaussian, n_draws = 5, burnin = 0,
                       chains = 1L, df = 10, rw_scale = 0)$fixed, 0L)
})

test_that("unsupported fits are refused with a message that says why", {
  dd <- d
  dd$ycat <- as.integer(cut(dd$yg, quantile(dd$yg, c(0, 1 / 3, 2 / 3, 1)),
                            include.lowest = TRUE))
  dd$prop <- pmin(pmax(dd$succ / 5, 0.05), 0.95)
  dd$yz <- dd$yp * rbinom(nrow(dd), 1, 0.7)
  dd$yg2 <- dd$yg + rnorm(nrow(dd))
  families <- paste0("^mh_gam\\(\\) supports the families gaussian \\(identity link\\), ",
                     "poisson \\(log\\), binomial \\(logit\\), Gamma \\(log\\), the ",
                     "negative binomial of nb\\(\\) or negbin\\(\\) \\(log\\), tw\\(\\) and ",
                     "Tweedie\\(p\\) \\(log\\), betar\\(\\) \\(logit\\), scat\\(\\) ",
                     "\\(identity\\), ziP\\(\\) and ocat\\(\\), and under other links ",
                     ".*inverse\\.gaussian \\(1/mu\\^2, log, identity, inverse\\); ",
                     "this fit uses ")
  several <- "which has 2 linear predictors\\. For another likelihood"
  extended <- "the extended family "
  correlated <- "mh_gam\\(\\) does not support (fits with )?correlated errors"
  g <- mgcv::gam
  refused <- list(
    list(g(list(yg ~ s(x0, k = 5), ~1), family = mgcv::gaulss(), data = dd),
         paste0(families, "family gaulss, ", several)),
    list(g(list(yz ~ s(x0, k = 5), ~1), family = mgcv::ziplss(), data = dd),
         paste0(families, "family ziplss, ", several)),
    list(g(list(yg ~ s(x0, k = 5), yg2 ~ x1), family = mgcv::mvn(d = 2), data = dd),
         paste0(families, "family Multivariate normal, ", several)),
    list(g(list(I(ycat - 1) ~ s(x0, k = 5), ~x1), family = mgcv::multinom(K = 2), data = dd),
         paste0(families, "family multinom, ", several)),
    list(g(ygam ~ s(x0, k = 5), weights = rep(1, nrow(dd)), family = mgcv::cox.ph(),
           data = dd), paste0(families, "family Cox PH, a general family")),
    # mgcv's families with a compiled term, with a link it has none for,
    # and an extended family without one
    list(g(prop ~ s(x0, k = 5), family = mgcv::betar(link = "probit"), data = dd),
         paste0(families, "family Beta regression\\(.*\\) with link probit, and its ",
                "family is supported with the logit link only\\. For another likelihood")),
    list(g(yp ~ s(x0, k = 5), family = mgcv::Tweedie(1.5, link = "identity"), data = dd),
         paste0(families, "family Tweedie\\(1\\.5\\) with link identity")),
    # (mgcv's fit of it may end with a step failure; only its family matters)
    list(suppressWarnings(g(yg ~ s(x0, k = 5), family = mgcv::cnorm(), data = dd)),
         paste0(families, extended, "cnorm")),
    list(g(yp ~ x0, family = quasipoisson(), data = dd),
         paste0(families, "family quasipoisson with link log\\. For another likelihood")),
    list(g(succ / 5 ~ x0, weights = rep(5, nrow(dd)), family = quasibinomial(link = "probit"),
           data = dd),
         paste0(families, "family quasibinomial with link probit\\. For another likelihood")),
    list(mgcv::bam(yg ~ s(x0, k = 5), rho = 0.6, data = dd),
         paste0(correlated, ": `object` was fitted with AR1 errors \\(bam\\(rho = 0\\.6\\)\\)")),
    list(mgcv::gamm(yg ~ s(x0, k = 5), correlation = nlme::corAR1(), data = dd)$gam,
         paste0(correlated, ": `object` comes from gamm\\(\\).*corAR1\\(\\)")),
    list(mgcv::gamm(yg ~ s(x0, k = 5), random = list(fac = ~1), data = dd)$gam,
         paste0(correlated, ": `object` comes from gamm\\(\\).*random effects")),
    list(fits$t2_no_intercept_gaussian,
         paste("could not rebuild the posterior of `object`: its model matrix and offset",
               "do not reproduce the fit's linear predictor"))
  )
  for (case in refused) {
    expect_error(mh_gam(case[[1]], chains = 1L, df = 10, rw_scale = 0), case[[2]])
    # A refused family is told where its likelihood can still be sampled.
    if (startsWith(case[[2]], families)) {
      expect_error(mh_gam(case[[1]], chains = 1L), "sample it with mh_sample_loglik\\(\\)\\.$")
    }
  }
  expect_error(mh_gam(lm(yg ~ x0, data = d), chains = 1L, df = 10, rw_scale = 0),
               "`object` must be a model fitted by mgcv::gam\\(\\) or mgcv::bam\\(\\)")
  expect_error(mh_gam(mgcv::gamm(yg ~ s(x0, k = 5), data = d), chains = 1L, df = 10, rw_scale = 0),
               "not an object of class \"gamm\"\\. For a gamm\\(\\) fit pass its `\\$gam` part\\.")
})

test_that("a fit whose penalty does not match its coefficients is never sampled", {
  # A smooth's penalty scaled up and a parametric penalty scaled up move the
  # mode; a tensor product's second penalty removed barely does here (the
  # fit is close to its null space) but changes the curvature. Each is named,
  # and nothing is drawn.
  mode_msg <- paste0("^mh_gam\\(\\) could not rebuild the posterior of `object`: ",
                     "coef\\(object\\) is not the mode of the rebuilt log posterior ",
                     "\\(a Newton step from it moves [0-9.e+]+ posterior standard ",
                     "deviations, most at the coefficients of ")
  curv_msg <- paste0("^mh_gam\\(\\) could not rebuild the posterior of `object`: its ",
                     "curvature at coef\\(object\\) does not match Vp \\(along the ",
                     "coefficients of ")
  stronger <- fits$tp_cr_gaussian
  stronger$smooth[[2]]$S[[1]] <- 5 * stronger$smooth[[2]]$S[[1]]
  missing <- fits$te_ti_gaussian
  missing$smooth[[1]]$S[[2]] <- 0 * missing$smooth[[1]]$S[[2]]
  para <- fits$parapen_fixed_sp_nb
  para$paraPen$S[[1]] <- 1e4 * para$paraPen$S[[1]]
  corrupted <- list(list(stronger, paste0(mode_msg, "s\\(x1\\)\\)")),
                    list(para, paste0(mode_msg, "x2\\)")),
                    list(missing, paste0(curv_msg, "te\\(x0,x1\\) it is [0-9.e-]+ times")))
  for (case in corrupted) {
    set.seed(1)
    seed <- .Random.seed
    expect_error(mh_gam(case[[1]], n_draws = 10, chains = 1L, df = 10, rw_scale = 0), case[[2]])
    expect_true(identical(.Random.seed, seed))
  }
  # So is a model matrix that does not give the fit's linear predictor.
  shifted <- fits$tp_cr_gaussian
  shifted$linear.predictors <- shifted$linear.predictors + 0.5
  expect_error(mh_gam_inputs(shifted), "do not reproduce the fit's linear predictor")
})

test_that("draws of a well-identified model centre on the fit's coefficients", {
  b <- mgcv::gam(yp ~ s(x0, k = 6) + x1 + offset(off), family = poisson, data = d,
                 method = "REML")
  set.seed(17)
  res <- mh_gam(b, n_draws = 3000, chains = 2, df = 10, rw_scale = 0)
  se <- sqrt(diag(b$Vp))
  expect_identical(colnames(res$draws), names(coef(b)))
  expect_lt(max(abs(colMeans(res$draws) - coef(b)) / se), 0.2)
  expect_lt(max(abs(apply(res$draws, 2, sd) / se - 1)), 0.2)
  expect_gt(min(res$accept), 0.5)
  expect_identical(res$gam, b)
  # The adapter hands exactly its inputs to mh_sample().
  inp <- mh_gam_inputs(b)
  set.seed(17)
  direct <- mh_sample(inp$X, inp$y, inp$family, inp$mode, inp$V, S = inp$S,
                      weights = inp$weights, offset = inp$offset, scale = inp$scale,
                      n_draws = 3000, chains = 2, df = 10, rw_scale = 0)
  expect_identical(res$draws, direct$draws)
})

test_that("mh_gam() takes the sampler's arguments with mh_sample()'s defaults", {
  shared <- intersect(names(formals(mh_gam)), names(formals(mh_sample)))
  expect_true(all(c("n_draws", "burnin", "thin", "df", "rw_scale", "start", "chains",
                    "cores", "cl", "progress") %in% shared))
  expect_identical(formals(mh_gam)[shared], formals(mh_sample)[shared])
  b <- mgcv::gam(count ~ spray, family = poisson, data = InsectSprays)
  old <- options(morvane.segment_iterations = 50)
  on.exit(options(old))
  out <- capture.output(res <- mh_gam(b, n_draws = 200, progress = TRUE,
                                      chains = 1L, df = 10, rw_scale = 0), type = "message")
  expect_match(out, "100%", all = FALSE)
  expect_length(capture.output(mh_gam(b, n_draws = 200, progress = FALSE,
                                      chains = 1L, df = 10, rw_scale = 0),
                               type = "message"), 0)
  expect_error(mh_gam(b, progress = NA,
                      chains = 1L, df = 10, rw_scale = 0), "`progress` must be TRUE, FALSE or NULL")
})

test_that("predict() of an mh_gam() fit names a missing variable or an unseen level", {
  skip_if_not_installed("mgcv")
  skip_if_not_installed("MASS")
  fit <- mgcv::gam(VitC ~ Cult + s(HeadWt, k = 5), data = MASS::cabbages)
  set.seed(2)
  x <- mh_gam(fit, n_draws = 20, chains = 1L, df = 10, rw_scale = 0)
  cases <- list(
    list(data.frame(Cult = c("c39", "c99"), HeadWt = 2),
         "level \"c99\" of `Cult` that the fit did not have \\(it had \"c39\", \"c52\"\\)"),
    list(data.frame(HeadWt = 2),
         "does not give the model's variable `Cult` \\(it needs `Cult`, `HeadWt`\\)"))
  for (cs in cases) {
    for (f in list(predict, rstantools::posterior_predict, rstantools::posterior_epred)) {
      expect_error(f(x, newdata = cs[[1]]), cs[[2]])
    }
  }
  # Known levels, as characters, predict as mgcv does.
  nd <- data.frame(Cult = c("c52", "c39"), HeadWt = c(2, 3))
  expect_equal(predict(x, nd), x$draws %*% t(predict(fit, nd, type = "lpmatrix")),
               ignore_attr = TRUE)
  expect_identical(rownames(summary(x, pars = "s(HeadWt)")$table),
                   sprintf("s(HeadWt).%d", 1:4))
})
