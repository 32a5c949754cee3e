# mh_glm() with one of mgcv's families (R/families-mgcv.R), its parameters
# sampled with the coefficients on an unconstrained scale u:
#   tweedie  u = (logit(p - 1), log phi), or log phi alone for a fixed p;
#   beta     log phi;
#   scat     (log nu, log sigma);
#   zip      (theta_1, theta_2) of ?ziP, the slope of its zero model being
#            b + exp(theta_2);
#   ocat     the first cut point and the logs of the later increments.
# The draws report the natural values under the names below. The compiled
# posterior is src/family_posterior.h; its priors are on the natural values.

# The names mh_glm() takes for each family, and the names of its draws.
glm_family_names <- list(
  tweedie = c("tweedie", "tw", "Tweedie"),
  beta = c("beta", "betar", "Beta"),
  scat = c("student", "scat"),
  zip = c("zero_inflated_poisson", "ziP", "zip"),
  ocat = c("cumulative", "ocat")
)

glm_family_parameter_names <- function(famdef) {
  switch(famdef$family,
         tweedie = if (is.na(famdef$fixed_power)) c("power", "phi") else "phi",
         beta = "phi",
         scat = c("nu", "sigma"),
         zip = c("theta1", "theta2"),
         ocat = if (is.na(famdef$first_cut)) sprintf("Intercept[%d]", seq_len(famdef$R - 1L)) else {
           sprintf("cut[%d]", seq_len(famdef$R - 2L) + 1L)
         })
}

# The family that mh_glm() samples with its parameters, from a name, an
# mgcv family object or a brms family, or NULL for any other `family`:
# list(family, object, fixed_power (NA unless held), zip_b, R (ordered
# categories: their number, NA to be read from the response)).
glm_sampled_family <- function(family) {
  famdef <- function(name, object = NULL, fixed_power = NA_real_, zip_b = 0, R = NA_integer_) {
    list(family = name, object = object, fixed_power = fixed_power, zip_b = zip_b, R = R,
         first_cut = NA_real_)
  }
  if (is.character(family) && length(family) == 1L && !is.na(family)) {
    for (nm in names(glm_family_names)) {
      if (family %in% glm_family_names[[nm]]) return(famdef(nm))
    }
    return(NULL)
  }
  if (inherits(family, "brmsfamily")) {
    name <- switch(family$family, beta = "beta", student = "scat",
                   zero_inflated_poisson = "zip", cumulative = "ocat")
    wanted <- c(beta = "logit", scat = "identity", zip = "log", ocat = "logit")
    if (is.null(name)) return(NULL)
    if (!identical(family$link, wanted[[name]])) {
      stop_arg("mh_glm() takes the brms family ", family$family, " with the ", wanted[[name]],
               " link only, not ", family$link, ".")
    }
    return(famdef(name))
  }
  if (!inherits(family, "family") || !is.character(family$family)) return(NULL)
  name <- family$family
  if (grepl("^Tweedie", name)) {
    if (!identical(family$link, "log")) {
      stop_arg("The Tweedie family is supported with the log link only, not ", family$link,
               ".")
    }
    # Tweedie(p) holds the power, tw() estimates it.
    power <- if (inherits(family, "extended.family")) NA_real_ else {
      as.numeric(environment(family$variance)$p)
    }
    if (!is.na(power) && !(length(power) == 1L && power > 1 && power < 2)) {
      stop_arg("mh_glm() takes a Tweedie power strictly between 1 and 2.")
    }
    return(famdef("tweedie", family, fixed_power = power))
  }
  if (grepl("^Beta regression", name)) {
    if (!identical(family$link, "logit")) {
      stop_arg("Beta regression is supported with the logit link only, not ", family$link, ".")
    }
    return(famdef("beta", family))
  }
  if (grepl("^scaled t", name, ignore.case = TRUE)) {
    if (!identical(family$link, "identity")) {
      stop_arg("The scaled t is supported with the identity link only, not ", family$link, ".")
    }
    return(famdef("scat", family))
  }
  if (grepl("^zero inflated Poisson", name, ignore.case = TRUE)) {
    b <- environment(family$getTheta)$.b
    return(famdef("zip", family, zip_b = if (is.numeric(b) && length(b) == 1L) b else 0))
  }
  if (grepl("^Ordered Categorical", name)) {
    R <- length(family$getTheta(TRUE)) + 1L
    return(famdef("ocat", family, R = as.integer(R)))
  }
  NULL
}

# The families with several linear predictors, which no compiled term
# takes: refused by name.
glm_family_refusal <- function(family) {
  if (!inherits(family, "family") || !is.character(family$family)) return(invisible())
  if (!is.null(family$nlp) && family$nlp > 1 ||
      grepl("^(gaulss|ziplss|multinom|Multivariate normal|gevlss|gammals|shash|twlss)",
            family$family)) {
    stop_arg("mh_glm() takes families with one linear predictor; ", family$family,
             " has several. Fit it with mgcv::gam().")
  }
  invisible()
}

# An ordered response as the categories 1..R: a factor (its levels in
# order) or whole numbers from 1; R from the family when it gives one.
glm_ordered_response <- function(y, R) {
  if (is.factor(y)) {
    levels_y <- levels(y)
    y <- as.integer(y)
    if (!is.na(R) && length(levels_y) != R) {
      stop_arg("The response has ", length(levels_y), " levels, but the family has R = ", R,
               " categories.")
    }
    if (is.na(R)) R <- length(levels_y)
  } else {
    if (!is_num(y) || !all_finite(y) || any(y < 1 | y != round(y))) {
      stop_arg("An ordered response must be a factor or the categories 1, 2, ..., R.")
    }
    y <- as.integer(y)
    if (is.na(R)) R <- max(y)
    if (any(y > R)) stop_arg("The response has categories above R = ", R, ".")
  }
  if (R < 2L) stop_arg("An ordered response needs at least two categories.")
  list(y = as.double(y), R = as.integer(R))
}

# The priors of the family parameters, each as (kind code, a, b, c) on the
# natural value (codes of src/family_posterior.h: 0 flat, 2 normal, 3
# student_t, 7 gamma), and their record for prior_summary(). `given` is
# mh_glm()'s `prior_aux` when it is a named list: a prior per parameter
# name, NULL for flat.
glm_family_priors <- function(famdef, y, given = NULL) {
  nms <- glm_family_parameter_names(famdef)
  scale_y <- max(2.5, stats::mad(y))
  one <- function(nm) {
    switch(famdef$family,
           tweedie = if (nm == "power") list(dist = "flat") else {
             list(dist = "student_t", df = 3, location = 0, scale = 2.5)
           },
           beta = list(dist = "gamma", shape = 0.01, rate = 0.01),
           scat = if (nm == "nu") list(dist = "gamma", shape = 2, rate = 0.1) else {
             list(dist = "student_t", df = 3, location = 0, scale = scale_y)
           },
           zip = list(dist = "normal", location = 0, scale = 2.5),
           ocat = list(dist = "student_t", df = 3, location = 0, scale = 2.5))
  }
  priors <- stats::setNames(lapply(nms, one), nms)
  if (!is.null(given)) {
    bad <- setdiff(names(given), nms)
    if (is.null(names(given)) || any(!nzchar(names(given))) || length(bad)) {
      stop_arg("`prior_aux` of this family is a list of priors named by its parameters (",
               paste0("\"", nms, "\"", collapse = ", "), ")", if (length(bad)) {
                 paste0("; not ", paste0("\"", bad, "\"", collapse = ", "))
               }, ".")
    }
    for (nm in names(given)) {
      pr <- given[[nm]]
      priors[nm] <- list(if (is.null(pr)) list(dist = "flat") else glm_family_prior(pr, nm))
    }
  }
  code <- unlist(lapply(priors, function(pr) {
    switch(pr$dist, flat = c(0, 0, 1, 1), normal = c(2, pr$location, pr$scale, 1),
           student_t = c(3, pr$location, pr$scale, pr$df),
           gamma = c(7, pr$shape, pr$rate, 1))
  }), use.names = FALSE)
  list(code = code, record = priors)
}

# One of the package's priors as a family parameter's: normal, student_t,
# cauchy, and exponential (a gamma of shape 1).
glm_family_prior <- function(pr, nm) {
  if (!inherits(pr, "morvane_prior") || isTRUE(pr$autoscale) ||
      !pr$dist %in% c("normal", "student_t", "cauchy", "exponential") ||
      (pr$dist != "exponential" && (length(pr$location) != 1L || length(pr$scale) != 1L))) {
    stop_arg("The prior of `", nm, "` must be normal(), student_t(), cauchy() or ",
             "exponential() with a single location and scale and no autoscaling, or NULL.")
  }
  switch(pr$dist,
         exponential = list(dist = "gamma", shape = 1, rate = pr$rate),
         normal = list(dist = "normal", location = pr$location, scale = pr$scale),
         list(dist = "student_t", df = pr$df, location = pr$location, scale = pr$scale))
}

# The compiled routines' description of what is sampled (family_sampling_arg()).
glm_family_sampling <- function(gm) {
  held <- switch(gm$family, tweedie = gm$fixed_power, ocat = gm$first_cut, NA_real_)
  c(builtin_family(gm$family)$code, gm$m, held, gm$zip_b, gm$family_priors)
}

glm_family_model <- function(X, y, weights, offset, famdef, pr, family_priors) {
  m <- length(glm_family_parameter_names(famdef))
  gm <- list(kind = "glm_family", X = X, y = y, weights = weights, offset = offset,
             family = famdef$family, m = m, fixed_power = famdef$fixed_power,
             zip_b = famdef$zip_b, R = famdef$R, first_cut = famdef$first_cut,
             family_priors = family_priors,
             location = pr$location, precision = pr$precision,
             coef_priors = if (is.null(pr$prior_terms)) 0 else pr$prior_terms,
             prior_terms = pr$prior_terms, aux = "none",
             parameter_names = glm_family_parameter_names(famdef))
  gm$totals <- glm_family_totals_cpp(y, weights)
  gm
}

glm_family_log_posterior <- function(gm, B, threads = 1L) {
  glm_family_log_posterior_cpp(gm$X, gm$y, gm$weights, gm$offset, glm_family_sampling(gm),
                               gm$location, gm$precision, gm$coef_priors, gm$totals,
                               as.matrix(B), as.integer(threads))
}

# The natural values and the family's theta vector (as the densities of
# R/families-mgcv.R take it) and scale at u, one row per row of the matrix U.
glm_family_natural <- function(gm, U) {
  U <- as.matrix(U)
  switch(gm$family,
         tweedie = if (is.na(gm$fixed_power)) cbind(1 + stats::plogis(U[, 1L]), exp(U[, 2L]))
                   else cbind(exp(U[, 1L])),
         beta = exp(U),
         scat = exp(U),
         zip = U,
         ocat = {
           cuts <- function(u) {
             if (is.na(gm$first_cut)) cumsum(c(u[1L], exp(u[-1L]))) else {
               cumsum(c(gm$first_cut, exp(u)))[-1L]
             }
           }
           matrix(t(apply(U, 1L, cuts)), nrow(U), ncol(U))
         })
}

glm_family_theta <- function(gm, natural) {
  natural <- as.matrix(natural)
  switch(gm$family,
         tweedie = list(theta = if (is.na(gm$fixed_power)) natural[, 1L, drop = FALSE] else {
           matrix(gm$fixed_power, nrow(natural), 1L)
         }, scale = natural[, ncol(natural)]),
         zip = list(theta = cbind(natural[, 1L], gm$zip_b + exp(natural[, 2L])),
                    scale = rep(1, nrow(natural))),
         ocat = list(theta = if (is.na(gm$first_cut)) natural else cbind(gm$first_cut, natural),
                     scale = rep(1, nrow(natural))),
         list(theta = natural, scale = rep(1, nrow(natural))))
}

# A start: the family parameters from the response's moments, the
# coefficients by least squares of the family's starting linear predictor.
glm_family_start <- function(gm) {
  X <- gm$X
  y <- gm$y
  w <- gm$weights
  rec <- builtin_family(gm$family)
  live <- w > 0
  eta0 <- rec$start_eta(y, w) - gm$offset
  beta <- if (gm$family == "ocat") rep(0, ncol(X)) else {
    fit <- tryCatch(stats::lm.wfit(X[live, , drop = FALSE], eta0[live], w[live])$coefficients,
                    error = function(e) NULL)
    if (is.null(fit) || !all(is.finite(fit))) rep(0, ncol(X)) else unname(fit)
  }
  mu <- rec$linkinv(drop(X %*% beta) + gm$offset)
  r <- (y - mu)[live]
  u <- switch(gm$family,
    tweedie = {
      v <- mean(r^2 / pmax(mu[live], 1e-8)^1.5)
      phi <- if (is.finite(v) && v > 0) v else 1
      if (is.na(gm$fixed_power)) c(0, log(phi)) else log(phi)
    },
    beta = {
      v <- mean(mu[live] * (1 - mu[live])) / mean(r^2) - 1
      log(if (is.finite(v) && v > 0.1) v else 10)
    },
    scat = {
      s <- stats::mad(r)
      c(log(5), log(if (is.finite(s) && s > 0) s else 1))
    },
    zip = c(0, 0),
    ocat = {
      p <- cumsum(tabulate(as.integer(y[live]), gm$R)) / sum(live)
      cuts <- stats::qlogis(pmin(pmax(p[-gm$R], 0.5 / sum(live)), 1 - 0.5 / sum(live)))
      cuts <- cummax(cuts + seq_along(cuts) * 1e-3)
      c(cuts[1L], log(pmax(diff(cuts), 1e-3)))
    })
  c(beta, u)
}

# The gradient and Hessian of the joint log posterior at par = (beta, u):
# the coefficients' block from the family's score and information (at x's
# parameters, divided by the scale), the family parameters' and the mixed
# blocks by central differences of the compiled log posterior and of the
# coefficients' score.
glm_family_derivatives <- function(gm, par, expected = FALSE, threads = 1L) {
  X <- gm$X
  p <- ncol(X)
  m <- gm$m
  beta <- par[seq_len(p)]
  u <- par[p + seq_len(m)]
  rec <- builtin_family(gm$family)
  eta <- drop(X %*% beta) + gm$offset
  w <- gm$weights
  live <- w > 0
  score_at <- function(u) {
    th <- glm_family_theta(gm, glm_family_natural(gm, matrix(u, 1L)))
    s <- numeric(length(eta))
    s[live] <- rec$score(eta[live], gm$y[live], drop(th$theta)) / th$scale
    drop(crossprod(X, w * s))
  }
  th <- glm_family_theta(gm, glm_family_natural(gm, matrix(u, 1L)))
  info <- numeric(length(eta))
  info[live] <- rec$information(eta[live], gm$y[live], drop(th$theta))[[
    if (expected) "expected" else "observed"]] / th$scale
  g <- score_at(u)
  H <- -crossprod(X, (w * info) * X)
  if (length(gm$location)) {
    g <- g - drop(gm$precision %*% (beta - gm$location))
    H <- H - gm$precision
  }
  pt <- if (!is.null(gm$prior_terms)) unpack_prior_terms(gm$prior_terms)
  if (!is.null(pt) && length(pt$kind)) {
    dp <- prior_terms_derivatives(pt, beta, expected)
    g <- g + dp$gradient
    H <- H + dp$hessian
  }
  # Central differences in u: h = 1e-4 keeps both the truncation and the
  # rounding of sums of thousands of terms below 1e-6 relative.
  h <- 1e-4
  E <- diag(h, m)
  pts <- list(u)
  for (j in seq_len(m)) pts <- c(pts, list(u + E[, j], u - E[, j]))
  if (m > 1L) {
    for (j in seq_len(m - 1L)) for (k in (j + 1L):m) {
      pts <- c(pts, list(u + E[, j] + E[, k], u - E[, j] - E[, k], u + E[, j] - E[, k],
                         u - E[, j] + E[, k]))
    }
  }
  lp <- glm_family_log_posterior(gm, rbind(matrix(beta, p, length(pts)),
                                           do.call(cbind, pts)), threads)
  f0 <- lp[1L]
  g_u <- numeric(m)
  H_uu <- matrix(0, m, m)
  for (j in seq_len(m)) {
    fp <- lp[2L * j]
    fm <- lp[2L * j + 1L]
    g_u[j] <- (fp - fm) / (2 * h)
    H_uu[j, j] <- (fp - 2 * f0 + fm) / h^2
  }
  at <- 1L + 2L * m
  if (m > 1L) {
    for (j in seq_len(m - 1L)) for (k in (j + 1L):m) {
      v <- lp[at + 1:4]
      H_uu[j, k] <- H_uu[k, j] <- (v[1L] + v[2L] - v[3L] - v[4L]) / (4 * h^2)
      at <- at + 4L
    }
  }
  H_bu <- vapply(seq_len(m), function(j) {
    (score_at(u + E[, j]) - score_at(u - E[, j])) / (2 * h)
  }, numeric(p))
  H_bu <- matrix(H_bu, p, m)
  list(value = f0, gradient = c(g, g_u),
       hessian = rbind(cbind(H, H_bu), cbind(t(H_bu), H_uu)))
}

# Newton steps as glm_mode() takes them (the expected information where the
# observed is not negative definite, halved until the log posterior does
# not fall), to the joint mode; V there.
glm_family_mode <- function(gm, start = glm_family_start(gm), threads = 1L, max_iter = 200L) {
  par <- start
  lp <- function(x) glm_family_log_posterior(gm, matrix(x), threads)
  cur <- lp(par)
  if (!is.finite(cur)) {
    stop_arg("The search for the posterior mode found no starting point at which the ",
             "log posterior is finite; give `mode` and `V`.")
  }
  k <- length(par)
  us <- ncol(gm$X) + seq_len(gm$m)
  converged <- FALSE
  for (iter in seq_len(max_iter)) {
    d <- glm_family_derivatives(gm, par, threads = threads)
    R <- safe_chol(-(d$hessian + t(d$hessian)) / 2)
    if (is.null(R)) {
      H <- -glm_family_derivatives(gm, par, expected = TRUE, threads = threads)$hessian
      H[us, -us] <- 0
      H[-us, us] <- 0
      H[us, us] <- diag(pmax(abs(diag(H)[us]), 1), length(us))
      R <- safe_chol((H + t(H)) / 2)
      if (is.null(R)) stop_not_concave("during the search for its mode")
    }
    step <- chol_solve(R, d$gradient)
    decrement <- sum(step * d$gradient)
    if (!is.finite(decrement)) break
    if (decrement < 1e-8 && max(abs(step)) <= 1e-5 * max(1, abs(par))) {
      converged <- TRUE
      break
    }
    step <- step / max(1, max(abs(step[us])) / 2)
    for (halving in 0:40) {
      trial <- lp(par + step)
      if (is.finite(trial) && trial >= cur - 1e-10 * (1 + abs(cur))) break
      step <- step / 2
    }
    if (!is.finite(trial) || trial < cur - 1e-10 * (1 + abs(cur))) {
      converged <- max(abs(step)) < 1e-6
      break
    }
    par <- par + step
    cur <- trial
  }
  if (!converged || !all(is.finite(par))) {
    stop_arg("The search for the posterior mode did not converge; give `mode` and `V`, ",
             "or use proper priors.")
  }
  list(mode = par, V = glm_family_covariance(gm, par, "at its mode", threads))
}

glm_family_covariance <- function(gm, par, where = "at `mode`", threads = 1L) {
  H <- glm_family_derivatives(gm, par, threads = threads)$hessian
  R <- if (all(is.finite(H))) safe_chol(-(H + t(H)) / 2)
  if (is.null(R)) stop_not_concave(where)
  chol2inv(R)
}

# The model matrix without its intercept column, its attributes kept.
drop_intercept_column <- function(X) {
  icpt <- match("(Intercept)", colnames(X))
  if (is.na(icpt)) return(X)
  out <- X[, -icpt, drop = FALSE]
  attr(out, "assign") <- attr(X, "assign")[-icpt]
  attr(out, "contrasts") <- attr(X, "contrasts")
  out
}

# mgcv's family object for a family given by name (NULL without mgcv); R
# is the number of ordered categories.
glm_family_object <- function(famdef, R = famdef$R) {
  if (!requireNamespace("mgcv", quietly = TRUE)) return(NULL)
  switch(famdef$family,
         tweedie = if (is.na(famdef$fixed_power)) mgcv::tw() else mgcv::Tweedie(famdef$fixed_power),
         beta = mgcv::betar(),
         scat = mgcv::scat(),
         zip = mgcv::ziP(b = famdef$zip_b),
         ocat = if (!is.na(R)) mgcv::ocat(R = R))
}

# mh_glm() for these families, from its checked arguments: the priors of
# the coefficients as for the others, those of the family parameters from
# glm_family_priors().
mh_glm_family <- function(call, fam, fd, mf, mt, data, extra, prior, prior_intercept,
                          prior_aux, intercept_given, mode, V, start, n_draws, burnin, thin,
                          df, rw_scale, chains, cores, cl, progress, threads) {
  famdef <- fam$famdef
  X <- fd$X
  y <- fd$y
  n <- length(y)
  if (famdef$family == "ocat") {
    famdef$R <- fd$resp$R
    if (is.null(fam$object)) fam$object <- glm_family_object(famdef)
  }
  nms <- glm_family_parameter_names(famdef)
  if (inherits(prior_aux, "morvane_prior") && length(nms) == 1L) {
    prior_aux <- stats::setNames(list(prior_aux), nms)
  }
  if (!is.null(prior_aux) && (!is.list(prior_aux) || inherits(prior_aux, "morvane_prior"))) {
    stop_arg("`prior_aux` of this family is a list of priors named by its parameters (",
             paste0("\"", nms, "\"", collapse = ", "), ").")
  }
  pr <- resolve_priors(X, y, fam$family, "none", prior, prior_intercept, NULL,
                       intercept_given = intercept_given, QR = extra$QR)
  fp <- glm_family_priors(famdef, y, prior_aux)
  if (isTRUE(extra$prior_PD)) {
    check_proper_priors(pr, X, "none")
    flat <- names(Filter(function(p) identical(p$dist, "flat"), fp$record))
    flat <- setdiff(flat, if (famdef$family == "tweedie") "power")
    if (length(flat)) {
      stop_arg("`prior_PD = TRUE` draws from the priors alone, which needs every prior ",
               "proper; the prior of ", paste0("`", flat, "`", collapse = ", "), " is flat.")
    }
  }
  gm <- glm_family_model(X, y, fd$weights, fd$offset, famdef, pr, fp$code)
  gm_result <- gm
  if (isTRUE(extra$prior_PD)) {
    gm$weights <- rep(0, n)
    gm$totals <- glm_family_totals_cpp(y, gm$weights)
  }
  names <- c(colnames(X), nms)
  settings <- glm_run_settings(length(names), n, n_draws, burnin, thin, df, rw_scale,
                               chains, cores, cl, progress, threads, start, mode, V,
                               " (the coefficients and the family parameters)")
  record <- pr$record
  record$prior_family <- fp$record
  glm <- list(formula = stats::formula(mt), terms = mt, xlevels = stats::.getXlevels(mt, mf),
              contrasts = attr(X, "contrasts"), family = fam$object, prior = record,
              na.action = attr(mf, "na.action"), data = data,
              loglik_weights = if (fd$weighted) fd$w else rep(1, n),
              trials_response = FALSE, drop_intercept = famdef$family == "ocat",
              levels = if (famdef$family == "ocat" && is.factor(stats::model.response(mf))) {
                levels(stats::model.response(mf))
              })
  res <- run_model(gm, settings$given, settings$ctl, settings$auto, settings$exec,
                   settings$starts, names, call,
                   extra = function(run) list(model = glm_family_result_model(gm_result)),
                   after = function(run) c(run, list(glm = glm, model_frame = mf)))
  class(res) <- c("morvane_glm", class(res))
  res
}

# A family parameter's prior as print() and prior_summary() show it.
family_prior_text <- function(pr) {
  f <- function(v) format(signif(v, 3))
  switch(pr$dist,
         flat = "flat",
         gamma = paste0("gamma(shape = ", f(pr$shape), ", rate = ", f(pr$rate), ")"),
         normal = paste0("normal(location = ", f(pr$location), ", scale = ", f(pr$scale), ")"),
         student_t = paste0("student_t(df = ", f(pr$df), ", location = ", f(pr$location),
                            ", scale = ", f(pr$scale), ")"))
}

# mh_gam(family_parameters = "sampled"): the fit's coefficients and its
# family's parameters from the joint posterior, the penalty S / scale of
# the fit a normal prior on the coefficients (for the Tweedie, held at the
# fitted phi while phi itself is sampled), the family parameters' priors
# those of mh_glm(). The search starts from the fit's estimates.
mh_gam_family_sampled <- function(object, inp, n_draws, burnin, thin, df, rw_scale, start,
                                  chains, cores, cl, progress, threads, call) {
  family <- inp$family
  rec <- builtin_family(family)
  if (!isTRUE(rec$extended)) {
    stop_arg("`family_parameters = \"sampled\"` applies to mgcv's families with parameters ",
             "(Tweedie, beta, scaled t, zero-inflated Poisson, ordered categories); the ",
             "family of this fit is ", object$family$family, ".")
  }
  theta <- rec$check_theta(inp$theta)
  famdef <- list(family = family, object = object$family, fixed_power = NA_real_,
               zip_b = 0, R = NA_integer_, first_cut = NA_real_)
  if (family == "tweedie" && !inherits(object$family, "extended.family")) {
    famdef$fixed_power <- theta[1L]
  }
  if (family == "zip") {
    b <- environment(object$family$getTheta)$.b
    if (is.numeric(b) && length(b) == 1L) famdef$zip_b <- b
  }
  if (family == "ocat") {
    famdef$R <- length(theta) + 1L
    famdef$first_cut <- theta[1L]
    if (famdef$R < 3L) {
      stop_arg("An ordered categorical fit of two categories has no cut point to sample ",
               "beside its intercept; use family_parameters = \"fixed\".")
    }
  }
  u <- switch(family,
              tweedie = if (is.na(famdef$fixed_power)) {
                c(stats::qlogis(theta[1L] - 1), log(inp$scale))
              } else log(inp$scale),
              beta = log(theta), scat = log(theta),
              zip = c(theta[1L], log(theta[2L] - famdef$zip_b)),
              ocat = log(diff(theta)))
  p <- ncol(inp$X)
  pr <- list(location = rep(0, p), precision = as.matrix(inp$S) / inp$scale, prior_terms = NULL)
  if (all(pr$precision == 0)) pr <- list(location = numeric(), precision = matrix(0, 0, 0))
  fp <- glm_family_priors(famdef, inp$y)
  gm <- glm_family_model(as.matrix(inp$X), inp$y, inp$weights, inp$offset, famdef, pr, fp$code)
  nms <- c(names(inp$mode), gm$parameter_names)
  d <- length(nms)
  auto <- auto_controls(df, rw_scale)
  ctl <- check_controls(n_draws, burnin, thin, auto$df, auto$rw_scale, chains, d)
  exec <- check_execution(cores, cl, progress, NULL, threads = check_threads(threads))
  exec <- resolve_threads(exec, ctl$chains)
  if (!is.null(start)) {
    start <- if (is.matrix(start) && ncol(start) == p) cbind(start, matrix(u, nrow(start),
                                                                           length(u), TRUE))
             else if (!is.matrix(start) && length(start) == p) c(start, u) else start
    start <- check_start(start, d, ctl$chains)
  }
  found <- glm_family_mode(gm, c(unname(inp$mode), u), threads = exec$threads)
  given <- list(mode = found$mode, V = found$V, R = proposal_factor(found$V, d),
                tune_scale = TRUE)
  res <- run_model(gm, given, ctl, auto, exec, start, nms, call,
                   extra = function(run) list(model = glm_family_result_model(gm)),
                   after = function(run) run)
  res$family_priors <- fp$record
  res
}
