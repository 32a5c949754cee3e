# The families whose parameters mgcv estimates: Tweedie (tw(), Tweedie(p)),
# beta regression (betar()), the scaled t (scat()), the zero-inflated
# Poisson (ziP()) and ordered categories (ocat()). Their records join the
# built-in ones (R/families.R); the compiled terms are in src/terms.h.
#
# `theta` is the vector of a family's parameters, as the compiled routines
# take it and as the fits' getTheta(TRUE) reports them:
#   tweedie  p, the power (1 < p < 2); the scale is phi;
#   beta     phi, the precision;
#   scat     c(nu, sigma), degrees of freedom and scale;
#   zip      c(theta_1, b + exp(theta_2)), the intercept and the slope of
#            the zero model in log mu (mh_sample() takes ?ziP's theta_2
#            with b = 0 and converts it);
#   ocat     the R - 1 increasing cut points.
# Their log densities, simulations and means go through the linear
# predictor and theta, not through a mean alone, and are computed here in
# R over draws x rows matrices (`Y`, `W` recycled to the shape of `eta`).

# log(1 - exp(-exp(u))), the log probability that a Poisson count of mean
# exp(u) is not zero, and its derivatives in u.
log_not_zero <- function(u) {
  ifelse(u < -20, u - exp(u) / 2, log(-expm1(-exp(u))))
}
log_not_zero_d1 <- function(u) {
  q <- exp(u)
  ifelse(q < 1e-10, 1 - q / 2, ifelse(q > 745, 0, q * exp(-q) / -expm1(-q)))
}
log_not_zero_d2 <- function(u) {
  q <- exp(u)
  d1 <- log_not_zero_d1(u)
  ifelse(q < 1e-6, -q / 2, ifelse(q > 745, 0, d1 - q^2 * exp(-q) / expm1(-q)^2))
}

# The two cut points around each category k of y: c_(k-1) and c_k, with
# -Inf and Inf at the ends.
ocat_bounds <- function(y, cuts) {
  ext <- c(-Inf, cuts, Inf)
  list(lower = ext[y], upper = ext[y + 1L])
}

softplus <- function(u) pmax(u, 0) + log1p(exp(-abs(u)))

# A record of family_record()'s fields and: `check_theta(theta)`, theta
# checked and in the model's form; `from_gam(family)`, a fit's estimates;
# `mean(eta, theta)`; `factor_hint`, what to give for a factor response
# (NULL for the general advice). Their `simulate` and `log_density` take the
# linear predictor: (eta, W, scale, theta) and (Y, eta, W, scale, theta).
# mh_glm() takes them by names of its own (R/front-glm-family.R), not glm_names.
extended_record <- function(name, code, link, check_theta, from_gam, mean,
                            factor_hint = NULL, ...) {
  rec <- family_record(name, code, link, glm_names = character(), ...)
  rec$extended <- TRUE
  rec["factor_hint"] <- list(factor_hint)
  rec$check_theta <- check_theta
  rec$from_gam <- from_gam
  rec$mean <- mean
  rec
}

# One value of theta checked as a number in a range, named for messages.
theta_number <- function(x, what, lower = -Inf, upper = Inf) {
  if (!is_num(x) || length(x) != 1L || !is.finite(x) || x <= lower || x >= upper) {
    stop_arg("`theta` must hold ", what, ", not ", describe_value(x), ".")
  }
  as.numeric(x)
}

theta_length <- function(theta, k, family, what) {
  if (is.null(theta)) {
    stop_arg("`theta` (", what, ") is required when `family` is \"", family, "\".")
  }
  if (!is_num(theta) || length(theta) != k) {
    stop_arg("`theta` must hold ", what, " for family \"", family, "\", not ",
             describe(theta), ".")
  }
  as.numeric(theta)
}

# mgcv's estimates of a fit's family parameters, in the order of theta.
gam_theta <- function(family) as.numeric(family$getTheta(TRUE))

# Called by R/families.R, which appends them to the built-in records.
mgcv_family_records <- function() list(
  tweedie = extended_record(
    "tweedie", 5L, "log", linkinv = function(eta) exp(eta),
    object_name = function(name) FALSE,
    check_theta = function(theta) {
      theta <- theta_length(theta, 1L, "tweedie", "the Tweedie power p, 1 < p < 2")
      theta_number(theta, "the Tweedie power p, strictly between 1 and 2", 1, 2)
    },
    from_gam = function(family) gam_theta(family),
    mean = function(eta, theta) exp(eta),
    outside = function(y) y < 0, support_text = "values not negative",
    information = function(eta, y, theta) {
      p <- theta[1L]
      a <- exp((1 - p) * eta)
      b <- exp((2 - p) * eta)
      list(expected = b, observed = (2 - p) * b - (1 - p) * y * a)
    },
    start_eta = function(y, w) log(y + 0.1 * mean(y) + 1e-8),
    score = function(eta, y, theta) {
      p <- theta[1L]
      y * exp((1 - p) * eta) - exp((2 - p) * eta)
    },
    edge = list(reached = function(eta) any(exp(eta) < 10 * .Machine$double.eps),
                what = "means of 0"),
    # A compound Poisson sum of gammas: N ~ Poisson(mu^(2-p) / (phi (2-p))),
    # each gamma of shape (2-p) / (p-1) and scale phi (p-1) mu^(p-1); with
    # weight w the dispersion is phi / w.
    simulate = function(eta, W, scale, theta) {
      p <- theta[1L]
      mu <- exp(eta)
      phi <- scale / W
      N <- stats::rpois(length(mu), mu^(2 - p) / (phi * (2 - p)))
      y <- stats::rgamma(length(mu), shape = N * (2 - p) / (p - 1),
                         scale = phi * (p - 1) * mu^(p - 1))
      y[N == 0] <- 0
      y
    },
    log_density = function(Y, eta, W, scale, theta) {
      tweedie_log_density_cpp(as.double(Y), as.double(exp(eta)), as.double(scale / W),
                              theta[1L])
    },
    variance = function(mu, w, scale, theta) scale * rowMeans(mu^theta[1L]),
    r_object = function(theta) mgcv::Tweedie(theta[1L], link = "log")),

  beta = extended_record(
    "beta", 6L, "logit", linkinv = function(eta) stats::plogis(eta),
    object_name = function(name) FALSE,
    check_theta = function(theta) {
      theta <- theta_length(theta, 1L, "beta", "the precision phi")
      theta_number(theta, "the beta precision phi, a positive number", 0)
    },
    from_gam = function(family) gam_theta(family),
    mean = function(eta, theta) stats::plogis(eta),
    outside = function(y) !(y > 0 & y < 1), support_text = "values strictly between 0 and 1",
    information = function(eta, y, theta) {
      phi <- theta[1L]
      mu <- stats::plogis(eta)
      nu <- stats::plogis(-eta)
      h <- stats::qlogis(y) - digamma(mu * phi) + digamma(nu * phi)
      expected <- (phi * mu * nu)^2 * (trigamma(mu * phi) + trigamma(nu * phi))
      list(expected = expected, observed = expected - mu * nu * (nu - mu) * phi * h)
    },
    start_eta = function(y, w) stats::qlogis(y),
    score = function(eta, y, theta) {
      phi <- theta[1L]
      mu <- stats::plogis(eta)
      nu <- stats::plogis(-eta)
      mu * nu * phi * (stats::qlogis(y) - digamma(mu * phi) + digamma(nu * phi))
    },
    simulate = function(eta, W, scale, theta) {
      phi <- theta[1L]
      stats::rbeta(length(eta), stats::plogis(eta) * phi, stats::plogis(-eta) * phi)
    },
    log_density = function(Y, eta, W, scale, theta) {
      phi <- theta[1L]
      W * stats::dbeta(Y, stats::plogis(eta) * phi, stats::plogis(-eta) * phi, log = TRUE)
    },
    variance = function(mu, w, scale, theta) rowMeans(mu * (1 - mu)) / (1 + theta[1L]),
    r_object = function(theta) mgcv::betar(theta = theta[1L])),

  scat = extended_record(
    "scat", 7L, "identity", linkinv = function(eta) eta,
    object_name = function(name) FALSE,
    check_theta = function(theta) {
      theta <- theta_length(theta, 2L, "scat", "c(nu, sigma), the degrees of freedom and scale")
      c(theta_number(theta[1L], "positive degrees of freedom nu", 0),
        theta_number(theta[2L], "a positive scale sigma", 0))
    },
    from_gam = function(family) gam_theta(family),
    mean = function(eta, theta) eta,
    information = function(eta, y, theta) {
      nu <- theta[1L]
      s2 <- theta[2L]^2
      r <- y - eta
      D <- nu * s2 + r^2
      list(expected = rep((nu + 1) / ((nu + 3) * s2), length(eta)),
           observed = (nu + 1) * (nu * s2 - r^2) / D^2)
    },
    start_eta = function(y, w) y,
    score = function(eta, y, theta) {
      r <- y - eta
      (theta[1L] + 1) * r / (theta[1L] * theta[2L]^2 + r^2)
    },
    simulate = function(eta, W, scale, theta) {
      eta + theta[2L] * stats::rt(length(eta), theta[1L])
    },
    log_density = function(Y, eta, W, scale, theta) {
      W * (stats::dt((Y - eta) / theta[2L], theta[1L], log = TRUE) - log(theta[2L]))
    },
    variance = function(mu, w, scale, theta) {
      nu <- theta[1L]
      if (nu > 2) theta[2L]^2 * nu / (nu - 2) else Inf
    },
    r_object = function(theta) mgcv::scat(theta = theta)),

  zip = extended_record(
    "zip", 8L, "log", linkinv = function(eta) exp(eta),
    object_name = function(name) FALSE,
    # mh_sample() takes ?ziP's theta_2; the model keeps the slope
    # b + exp(theta_2), as the fits report it.
    check_theta = function(theta) {
      theta <- theta_length(theta, 2L, "zip", "c(theta_1, theta_2) of mgcv::ziP()")
      c(theta_number(theta[1L], "a finite theta_1"),
        exp(theta_number(theta[2L], "a finite theta_2")))
    },
    from_gam = function(family) gam_theta(family),
    # E y = P(y > 0) mu / (1 - exp(-mu)).
    mean = function(eta, theta) {
      mu <- exp(eta)
      exp(log_not_zero(theta[1L] + theta[2L] * eta)) * ifelse(mu < 1e-10, 1 + mu / 2,
                                                              mu / -expm1(-mu))
    },
    counts = TRUE,
    outside = function(y) y < 0, support_text = "counts (whole numbers, not negative)",
    information = function(eta, y, theta) {
      a <- theta[2L]
      z <- theta[1L] + a * eta
      obs <- ifelse(y == 0, a^2 * exp(z),
                    -a^2 * log_not_zero_d2(z) + exp(eta) + log_not_zero_d2(eta))
      list(expected = obs, observed = obs)
    },
    start_eta = function(y, w) log(y + 0.5),
    score = function(eta, y, theta) {
      a <- theta[2L]
      z <- theta[1L] + a * eta
      ifelse(y == 0, -a * exp(z),
             a * log_not_zero_d1(z) + y - exp(eta) - log_not_zero_d1(eta))
    },
    edge = list(reached = function(eta) any(exp(eta) < 10 * .Machine$double.eps),
                what = "means of 0"),
    simulate = function(eta, W, scale, theta) {
      len <- length(eta)
      mu <- exp(eta)
      nonzero <- stats::runif(len) < exp(log_not_zero(theta[1L] + theta[2L] * eta))
      # The zero-truncated Poisson by inversion above P(0).
      u <- stats::runif(len, stats::dpois(0, mu), 1)
      y <- pmax(1, stats::qpois(u, mu))
      ifelse(nonzero, y, 0)
    },
    log_density = function(Y, eta, W, scale, theta) {
      z <- theta[1L] + theta[2L] * eta
      W * ifelse(Y == 0, -exp(z),
                 log_not_zero(z) + stats::dpois(Y, exp(eta), log = TRUE) - log_not_zero(eta))
    },
    variance = function(mu, w, scale, theta) NA_real_,
    r_object = function(theta) mgcv::ziP(theta = c(theta[1L], log(theta[2L])))),

  ocat = extended_record(
    "ocat", 9L, "identity", linkinv = function(eta) eta,
    factor_hint = paste("ordered categories need the category numbers 1, ..., R:",
                        "give as.integer(y) for a factor whose levels are in order"),
    object_name = function(name) FALSE,
    check_theta = function(theta) {
      if (is.null(theta)) {
        stop_arg("`theta` (the R - 1 cut points) is required when `family` is \"ocat\".")
      }
      if (!is_num(theta) || length(theta) < 1L || !all(is.finite(theta)) ||
          (length(theta) > 1L && any(diff(theta) <= 0))) {
        stop_arg("`theta` must hold the R - 1 cut points of family \"ocat\", finite and ",
                 "increasing, not ", describe(theta), ".")
      }
      as.numeric(theta)
    },
    from_gam = function(family) gam_theta(family),
    # The expected category, 1 + sum_j P(y > j).
    mean = function(eta, theta) {
      m <- 1
      for (cj in theta) m <- m + stats::plogis(eta - cj)
      m
    },
    outside = function(y) y < 1 | y != round(y),
    support_text = "categories 1, 2, ..., R (whole numbers from 1)",
    information = function(eta, y, theta) {
      b <- ocat_bounds(y, theta)
      Fl <- stats::plogis(b$lower - eta)
      Fu <- stats::plogis(b$upper - eta)
      obs <- Fl * (1 - Fl) + Fu * (1 - Fu)
      list(expected = obs, observed = obs)
    },
    start_eta = function(y, w) rep(0, length(y)),
    score = function(eta, y, theta) {
      b <- ocat_bounds(y, theta)
      stats::plogis(b$lower - eta) + stats::plogis(b$upper - eta) - 1
    },
    # The latent logistic variable falls between the cut points.
    simulate = function(eta, W, scale, theta) {
      findInterval(eta + stats::rlogis(length(eta)), theta) + 1
    },
    log_density = function(Y, eta, W, scale, theta) {
      b <- ocat_bounds(as.integer(Y), theta)
      lw <- ifelse(is.finite(b$lower) & is.finite(b$upper),
                   log(-expm1(b$lower - b$upper)), 0)
      W * (-softplus(eta - b$upper) - softplus(b$lower - eta) + lw)
    },
    variance = function(mu, w, scale, theta) NA_real_,
    r_object = function(theta) {
      # Its theta is the increments of the cut points after the first, -1.
      mgcv::ocat(theta = diff(theta), R = length(theta) + 1L)
    })
)
