# The family table of the R side (R/families.R): complete records, the same
# families and codes as the compiled module, R family objects mapped to
# their records, the records' formulas consistent with the compiled
# likelihood, and no lookup that answers for a family it does not know.

records <- morvane:::builtin_families
# The families of the reference routines; mgcv's families with a parameter
# vector (test-families-mgcv.R) have records of their own kind.
reference <- Filter(function(r) !isTRUE(r$extended) && !isTRUE(r$linked), records)

test_that("every record is complete and the names, codes and links line up", {
  fields <- c("name", "code", "link", "linkinv", "object_name", "theta", "aux", "trials",
              "counts", "support", "information", "start_eta", "score", "edge", "simulate",
              "log_density", "variance", "r_object", "start_object", "outside", "glm_names",
              "glm_object", "sampled_object_name", "priors_on_y", "wrong_link")
  functions <- c("linkinv", "object_name", "support", "information", "start_eta", "score",
                 "simulate", "log_density", "variance", "r_object", "start_object",
                 "glm_object")
  extended <- c("extended", "check_theta", "from_gam", "mean", "factor_hint")
  for (nm in names(records)) {
    rec <- records[[nm]]
    expect_setequal(names(rec), if (isTRUE(rec$extended)) c(fields, extended)
                    else if (isTRUE(rec$linked)) c(fields, "linked") else fields)
    expect_identical(rec$name, nm)
    for (f in functions) expect_true(is.function(rec[[f]]), info = paste(nm, f))
    for (f in c("theta", "trials", "counts")) {
      expect_true(isTRUE(rec[[f]]) || isFALSE(rec[[f]]), info = paste(nm, f))
    }
    if (!is.null(rec$aux)) {
      expect_true(is.character(rec$aux$name) && length(rec$aux$name) == 1L, info = nm)
      # an auxiliary parameter stands for the scale or for theta, not both
      expect_true(xor(is.function(rec$aux$scale), is.function(rec$aux$theta)), info = nm)
      if (is.function(rec$aux$theta)) expect_true(rec$theta, info = nm)
    }
    if (!is.null(rec$edge)) {
      expect_true(is.function(rec$edge$reached) && is.character(rec$edge$what), info = nm)
    }
    # the R family object of the record maps back to the record (mgcv's
    # families through mh_gam()'s lookup, in test-families-mgcv.R)
    if (isTRUE(rec$extended)) next
    obj <- rec$r_object(2)
    expect_identical(morvane:::object_family(obj$family, obj$link), nm)
    expect_identical(obj$link, rec$link)
    # (within the link's domain: a linked record's mean is NaN outside it)
    e <- c(-1, 0, 2)
    inside <- suppressWarnings(!is.nan(rec$linkinv(e)))
    expect_equal(rec$linkinv(e[inside]), obj$linkinv(e[inside]), tolerance = 1e-12,
                 info = nm)
  }
  codes <- vapply(records, function(r) r$code, integer(1))
  expect_identical(unname(codes), seq_along(records) - 1L)
  expect_identical(c(morvane:::family_names, morvane:::mgcv_family_names,
                     morvane:::linked_family_names), names(records))
  expect_identical(morvane:::family_names, names(reference))
  expect_identical(names(morvane:::family_links), morvane:::family_names)
})

test_that("the table names the compiled module's families in the order of their codes", {
  compiled <- morvane:::sampling_family_names_cpp()
  expect_identical(compiled, unname(vapply(records, function(r) r$name, "")))
  codes <- vapply(records, function(r) r$code, integer(1))
  expect_identical(compiled[codes + 1L], names(records))
})

test_that("every accepted R family object maps to its record", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("mgcv")
  # The fourth element: whether a gam fit can have the family (mgcv keeps
  # the negative binomial's size behind getTheta(), which MASS's lacks).
  cases <- list(
    list(stats::gaussian(), "gaussian", NULL, TRUE), list(stats::poisson(), "poisson", NULL, TRUE),
    list(stats::binomial(), "binomial", NULL, TRUE),
    list(stats::Gamma(link = "log"), "gamma", NULL, TRUE),
    list(MASS::negative.binomial(2), "nb", 2, FALSE), list(mgcv::negbin(3), "nb", 3, TRUE)
  )
  for (cs in cases) {
    label <- paste(cs[[1]]$family, cs[[1]]$link)
    # the matrix front end and the gam front end take the same lookup
    ft <- morvane:::check_family_theta(cs[[1]], NULL)
    expect_identical(ft, list(family = cs[[2]], theta = cs[[3]]), label = label)
    if (cs[[4]]) {
      expect_identical(morvane:::gam_family(cs[[1]]), list(family = cs[[2]], theta = cs[[3]]),
                       label = label)
    }
    expect_identical(morvane:::glm_family(cs[[1]])$family, cs[[2]], label = label)
  }
  # names: the built-in ones, and mh_glm()'s aliases
  for (nm in names(reference)) {
    expect_identical(morvane:::check_family_theta(nm, if (records[[nm]]$theta) 2)$family, nm)
  }
  expect_identical(morvane:::glm_family("Gamma")$aux, "shape")
  expect_identical(morvane:::glm_family("nb")[c("family", "aux", "theta")],
                   list(family = "nb", aux = "reciprocal_dispersion", theta = NULL))
  # a family without theta has theta NULL, however it was given
  expect_null(morvane:::check_family_theta("poisson", 3)$theta)
  expect_null(morvane:::glm_family(stats::poisson())$theta)
  # the wrong link or another family maps to no record
  for (obj in list(stats::quasipoisson(), stats::quasibinomial(link = "probit"),
                   stats::quasi(link = "log"))) {
    expect_null(morvane:::object_family(obj$family, obj$link), label = obj$family)
  }
})

test_that("the records' scores and densities agree with the compiled likelihood", {
  for (nm in names(reference)) {
    rec <- records[[nm]]
    fx <- likelihood_fixture(nm, seed = 21, n = 9)
    fx$weights <- abs(fx$weights)
    scale <- if (is.null(rec$aux$scale)) 1 else 0.7
    theta <- if (rec$theta) fx$theta else NULL
    eval_at <- function(beta) {
      morvane:::sampling_likelihood_cpp(fx$X, beta, fx$y, fx$weights, fx$offset, nm, scale,
                                        morvane:::theta_arg(theta), TRUE)
    }
    eta <- drop(fx$X %*% fx$beta) + fx$offset
    # the score the mode search uses is the compiled one before weight and scale
    expect_equal(drop(crossprod(fx$X, fx$weights * rec$score(eta, fx$y, theta))) / scale,
                 eval_at(fx$beta)$gradient, tolerance = 1e-10, info = nm)
    # the observed information is minus the derivative of that score
    h <- 1e-6
    slope <- (rec$score(eta + h, fx$y, theta) - rec$score(eta - h, fx$y, theta)) / (2 * h)
    expect_equal(rec$information(eta, fx$y, theta)$observed, -slope, tolerance = 1e-6,
                 info = nm)
    # the pointwise densities differ from the compiled terms by constants only
    b2 <- fx$beta + c(0.2, -0.1, 0.05)
    dens <- function(beta) {
      mu <- rec$linkinv(drop(fx$X %*% beta) + fx$offset)
      sum(rec$log_density(fx$y, mu, fx$weights, scale, theta)[fx$weights > 0])
    }
    expect_equal(dens(b2) - dens(fx$beta), eval_at(b2)$value - eval_at(fx$beta)$value,
                 tolerance = 1e-10, info = nm)
  }
})

test_that("a name that is not a built-in family is an error in every lookup", {
  msg <- "internal error: \"quasi\" is not a built-in family"
  m <- list(X = diag(2), y = c(1, 2), weights = c(1, 1), offset = c(0, 0), family = "quasi",
            scale = 1, theta = NULL)
  fit <- list(draws = matrix(1, 2, 2, dimnames = list(NULL, c("a", "sigma"))), aux = "sigma",
              model = m)
  calls <- list(
    record = quote(morvane:::builtin_family("quasi")),
    inverse_link = quote(morvane:::inverse_link(0, "quasi")),
    response = quote(morvane:::check_response(1, "quasi")),
    theta = quote(morvane:::check_theta(1, "quasi")),
    simulation = quote(morvane:::posterior_predict.morvane_mh(fit)),
    pointwise = quote(morvane:::log_lik.morvane_mh(fit)),
    mode = quote(morvane:::family_mode(diag(2), c(1, 2), diag(2), c(1, 1), c(0, 0), "quasi",
                                       1, NULL)),
    edge = quote(morvane:::check_finite_mode("quasi", 0, 1)),
    covariance = quote(morvane:::family_covariance(diag(2), c(0, 0), c(1, 2), diag(2),
                                                   c(1, 1), c(0, 0), "quasi", 1, NULL)),
    scale_of_draws = quote(morvane:::draw_scale_theta(fit)),
    glm_response = quote(morvane:::glm_response(c(1, 2), "quasi"))
  )
  for (nm in names(calls)) {
    expect_error(eval(calls[[nm]]), msg, fixed = TRUE, info = nm)
  }
  expect_error(morvane:::builtin_family(NA_character_), "is not a built-in family")
  expect_error(morvane:::builtin_family(c("poisson", "nb")), "is not a built-in family")
})

test_that("the names mh_glm() takes and the rows a family refuses come from the records", {
  # a name stands for one family only, and gives that family's object
  given <- unlist(lapply(records, `[[`, "glm_names"))
  expect_false(anyDuplicated(given) > 0)
  for (rec in records) {
    for (nm in rec$glm_names) {
      expect_identical(morvane:::glm_family(nm)$family, rec$name, label = nm)
    }
    # the support message is said exactly when some row is outside
    if (!is.null(rec$outside)) {
      y <- c(-1, 0, 0.5, 1, 2)
      expect_identical(!is.null(rec$support(y)), any(rec$outside(y)), label = rec$name)
      expect_null(rec$support(y[!rec$outside(y)]), label = rec$name)
    }
  }
  expect_error(morvane:::glm_family("weibull"),
               "\"gaussian\", \"poisson\", \"binomial\", \"Gamma\", \"nb\" or \"inverse.gaussian\"",
               fixed = TRUE)
})
