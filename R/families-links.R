# The built-in families under their other links, and the inverse gaussian:
# one record each, named family_link as the compiled table names them
# (src/family_table.h), after mgcv's families in code order. A record reads
# like its family's own (R/families.R) with the mean mu = linkinv(eta) in
# place of the canonical one: the score and the information in eta by the
# chain rule from the family's derivatives in mu, the auxiliary parameter's
# terms at mu, and the family's densities and simulations, which take mu
# already. Outside a link's domain (a negative poisson mean under the
# identity, a probability above 1 under the binomial's log link) the
# compiled terms are -Inf; the score and information here are NaN there,
# which the mode search takes as no step.

# Each link: the mean and its first two derivatives in eta, and the
# predictor of a mean. The square root's domain is eta >= 0, as R's
# poisson(link = "sqrt") has it (its mean eta^2 would mirror every mode at
# -beta), and 1/mu^2's is eta > 0.
link_functions <- list(
  identity = list(mu = function(eta) eta, d1 = function(eta) rep(1, length(eta)),
                  d2 = function(eta) rep(0, length(eta)), fun = function(mu) mu),
  log = list(mu = exp, d1 = exp, d2 = exp, fun = log),
  inverse = list(mu = function(eta) 1 / eta, d1 = function(eta) -1 / eta^2,
                 d2 = function(eta) 2 / eta^3, fun = function(mu) 1 / mu),
  sqrt = list(mu = function(eta) ifelse(eta >= 0, eta^2, NaN),
              d1 = function(eta) ifelse(eta >= 0, 2 * eta, NaN),
              d2 = function(eta) ifelse(eta >= 0, 2, NaN), fun = sqrt),
  `1/mu^2` = list(mu = function(eta) ifelse(eta > 0, 1 / sqrt(eta), NaN),
                  d1 = function(eta) ifelse(eta > 0, -0.5 * eta^-1.5, NaN),
                  d2 = function(eta) ifelse(eta > 0, 0.75 * eta^-2.5, NaN),
                  fun = function(mu) 1 / mu^2)
)

# A binomial link's log probabilities log mu and log(1 - mu) at eta and
# their first two derivatives in eta, each on the log scale, so that a
# probability below the smallest double keeps its score: for the probit and
# the cauchit, with F the distribution and g = F'' / F', the first
# derivatives are F' / F and -F' / (1 - F) and each second one is
# g d1 - d1^2.
binomial_link_logs <- list(
  probit = function(eta) {
    lp <- stats::pnorm(eta, log.p = TRUE)
    lq <- stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE)
    ld <- stats::dnorm(eta, log = TRUE)
    a1 <- exp(ld - lp)
    b1 <- -exp(ld - lq)
    list(lp = lp, lq = lq, a1 = a1, b1 = b1, a2 = -eta * a1 - a1^2, b2 = -eta * b1 - b1^2)
  },
  cauchit = function(eta) {
    lp <- stats::pcauchy(eta, log.p = TRUE)
    lq <- stats::pcauchy(eta, lower.tail = FALSE, log.p = TRUE)
    ld <- stats::dcauchy(eta, log = TRUE)
    a1 <- exp(ld - lp)
    b1 <- -exp(ld - lq)
    g <- -2 * eta / (1 + eta^2)
    list(lp = lp, lq = lq, a1 = a1, b1 = b1, a2 = g * a1 - a1^2, b2 = g * b1 - b1^2)
  },
  # mu = 1 - exp(-exp(eta)): log(1 - mu) = -exp(eta).
  cloglog = function(eta) {
    q <- exp(eta)
    list(lp = log_not_zero(eta), lq = -q, a1 = log_not_zero_d1(eta), b1 = -q,
         a2 = log_not_zero_d2(eta), b2 = -q)
  },
  # mu = exp(eta), a probability for eta <= 0 only.
  log = function(eta) {
    eta[eta > 0] <- NaN
    mu <- exp(eta)
    list(lp = eta, lq = log(-expm1(eta)), a1 = rep(1, length(eta)), b1 = -1 / expm1(-eta),
         a2 = rep(0, length(eta)), b2 = -mu / (1 - mu)^2)
  }
)

binomial_linkinv <- list(
  probit = function(eta) stats::pnorm(eta),
  cauchit = function(eta) stats::pcauchy(eta),
  cloglog = function(eta) -expm1(-exp(eta)),
  log = function(eta) exp(eta)
)

# y times a value that may be infinite, 0 where y is.
times_or_zero <- function(y, v) ifelse(y == 0, 0, y * v)

# A family's log density at unit scale in mu: its first and second
# derivatives and its expected information (the reciprocal of the variance
# function), with the negative binomial's size th.
mean_derivatives <- list(
  gaussian = list(d1 = function(y, mu, th) y - mu,
                  d2 = function(y, mu, th) rep(-1, length(mu)),
                  expected = function(mu, th) rep(1, length(mu))),
  poisson = list(d1 = function(y, mu, th) y / mu - 1, d2 = function(y, mu, th) -y / mu^2,
                 expected = function(mu, th) 1 / mu),
  gamma = list(d1 = function(y, mu, th) (y - mu) / mu^2,
               d2 = function(y, mu, th) (mu - 2 * y) / mu^3,
               expected = function(mu, th) 1 / mu^2),
  inverse_gaussian = list(d1 = function(y, mu, th) (y - mu) / mu^3,
                          d2 = function(y, mu, th) (2 * mu - 3 * y) / mu^4,
                          expected = function(mu, th) 1 / mu^3),
  nb = list(d1 = function(y, mu, th) y / mu - (th + y) / (th + mu),
            d2 = function(y, mu, th) -y / mu^2 + (th + y) / (th + mu)^2,
            expected = function(mu, th) th / (mu * (th + mu)))
)

# The inverse gaussian's shape lambda, sampled on u = log lambda as
# rstanarm's "lambda": the density adds log(lambda) / 2 to lambda times the
# unit term -(y - mu)^2 / (2 mu^2 y); the scale is 1 / lambda.
inverse_gaussian_aux <- function(linkinv) {
  aux_record(
    "lambda", scale = function(a) 1 / a, precision = function(u) exp(u),
    terms = function(y, eta, theta, s) {
      mu <- linkinv(eta)
      list(sums = list((y - mu)^2 / (mu^2 * y)), xu = s)
    },
    derivatives = function(sums, u, W, totals) {
      half <- 0.5 * exp(u) * sums
      list(g_u = 0.5 * W - half, H_uu = -half)
    },
    residual = function(y, mu) (y - mu) / mu^1.5, from_moment = function(r2, dof) dof / r2)
}

# Responses of the inverse gaussian with means mu and shapes lambda, by the
# transformation of a chi-square with one degree of freedom (Michael,
# Schucany and Haas), as the compiled simulations draw them.
r_inverse_gaussian <- function(len, mu, lambda) {
  mu <- rep_len(mu, len)
  lambda <- rep_len(lambda, len)
  v <- stats::rnorm(len)^2
  mv <- mu * v
  root <- mu + (mu / (2 * lambda)) * (mv - sqrt(4 * mu * lambda * v + mv * mv))
  ifelse(stats::runif(len) <= mu / (mu + root), root, mu^2 / root)
}

# The auxiliary parameter of a family under another link: the family's own
# with its terms at mu = linkinv(eta).
linked_aux <- function(base, aux, linkinv) {
  if (is.null(aux)) return(NULL)
  aux$terms <- switch(base,
    gaussian = function(y, eta, theta, s) list(sums = list((y - linkinv(eta))^2), xu = -2 * s),
    gamma = function(y, eta, theta, s) {
      mu <- linkinv(eta)
      list(sums = list(log(mu) + y / mu), xu = s)
    },
    # the log link's columns at mu; the mixed derivative is s mu / (th + mu)
    # under any link
    nb = function(y, eta, theta, s) {
      th <- theta
      mu <- linkinv(eta)
      d1 <- digamma(y + th) - digamma(th) + log(th) + 1 - log(th + mu) - (th + y) / (th + mu)
      d2 <- trigamma(y + th) - trigamma(th) + 1 / th - 1 / (th + mu) - (mu - y) / (th + mu)^2
      list(sums = list(d1, d2), xu = s * mu / (th + mu))
    })
  aux
}

# The record of family `base` (a record of R/families.R, or the inverse
# gaussian) under `link`, with the compiled table's name and code. The
# negative binomial's keeps its size theta, fixed by a MASS family object or
# sampled under rstanarm's name neg_binomial_2.
linked_family_record <- function(name, code, base, link, records) {
  ig <- base == "inverse_gaussian"
  own <- if (!ig) records[[base]]
  r_object <- switch(base,
    inverse_gaussian = function(theta) stats::inverse.gaussian(link = link),
    nb = function(theta) {
      if (!requireNamespace("MASS", quietly = TRUE)) {
        stop_arg("family() of a negative binomial model needs the MASS package.")
      }
      MASS::negative.binomial(theta, link = link)
    },
    local({
      object <- switch(base, gaussian = stats::gaussian, poisson = stats::poisson,
                       binomial = stats::binomial, gamma = stats::Gamma)
      function(theta) object(link = link)
    }))
  object_name <- if (ig) function(name) identical(name, "inverse.gaussian") else own$object_name
  common <- list(name = name, code = code, link = link, object_name = object_name,
                 r_object = r_object, glm_names = character(), glm_object = r_object,
                 wrong_link = NULL)
  nb <- base == "nb"
  if (base == "binomial") {
    logs <- binomial_link_logs[[link]]
    linkinv <- binomial_linkinv[[link]]
    tiny <- 10 * .Machine$double.eps
    return(do.call(family_record, c(common, list(
      linkinv = linkinv, trials = TRUE, outside = own$outside,
      support_text = environment(own$support)$support_text,
      information = function(eta, y, theta) {
        l <- logs(eta)
        list(expected = -l$a1 * l$b1,
             observed = -(times_or_zero(y, l$a2) + times_or_zero(1 - y, l$b2)))
      },
      start_eta = function(y, w) {
        mu <- (w * y + 0.5) / (w + 1)
        switch(link, probit = stats::qnorm(mu), cauchit = stats::qcauchy(mu),
               cloglog = log(-log1p(-mu)), log = log(pmin(mu, 0.5)))
      },
      score = function(eta, y, theta) {
        l <- logs(eta)
        times_or_zero(y, l$a1) + times_or_zero(1 - y, l$b1)
      },
      edge = list(reached = function(eta) {
        mu <- linkinv(eta)
        any(mu < tiny | mu > 1 - tiny)
      }, what = "probabilities of 0 or 1"),
      simulate = own$simulate, log_density = own$log_density, variance = own$variance))))
  }
  lf <- link_functions[[link]]
  md <- mean_derivatives[[base]]
  linkinv <- lf$mu
  # the family's starting means, moved into the link's domain
  start_mu <- switch(base,
    gaussian = function(y, w) {
      if (link == "identity") return(y)
      floor <- 0.1 * mean(abs(y)) + 1e-8
      if (link == "log") pmax(y, floor) else ifelse(abs(y) < floor, floor, y)
    },
    poisson = function(y, w) y + 0.1,
    nb = function(y, w) y + 1 / 6,
    function(y, w) y)
  family_record(
    name = name, code = code, link = link, linkinv = linkinv, object_name = object_name,
    r_object = r_object, glm_names = if (ig && link == "1/mu^2") {
      c("inverse.gaussian", "inverse_gaussian")
    } else character(),
    aux = if (ig) inverse_gaussian_aux(linkinv) else linked_aux(base, own$aux, linkinv),
    counts = if (ig) FALSE else own$counts,
    outside = if (ig) function(y) y <= 0 else own$outside,
    support_text = if (ig) "positive values" else environment(own$support)$support_text,
    theta = nb,
    sampled_object_name = if (nb) own$sampled_object_name,
    information = function(eta, y, theta) {
      mu <- linkinv(eta)
      m1 <- lf$d1(eta)
      list(expected = md$expected(mu, theta) * m1^2,
           observed = -(md$d2(y, mu, theta) * m1^2 + md$d1(y, mu, theta) * lf$d2(eta)))
    },
    start_eta = function(y, w) lf$fun(start_mu(y, w)),
    score = function(eta, y, theta) md$d1(y, linkinv(eta), theta) * lf$d1(eta),
    start_object = if (nb) function(theta) stats::poisson(link = link) else r_object,
    glm_object = if (nb) function(theta) nb_family_object(link) else r_object,
    edge = if (base %in% c("poisson", "nb")) {
      list(reached = function(eta) any(linkinv(eta) < 10 * .Machine$double.eps),
           what = "means of 0")
    },
    simulate = if (ig) {
      function(len, mu, w, scale, theta) r_inverse_gaussian(len, mu, w / scale)
    } else own$simulate,
    log_density = if (ig) {
      function(y, mu, w, scale, theta) {
        lambda <- w / scale
        0.5 * log(lambda / (2 * pi * y^3)) - lambda * (y - mu)^2 / (2 * mu^2 * y)
      }
    } else own$log_density,
    variance = if (ig) function(mu, w, scale, theta) scale * rowMeans(mu^3) else own$variance,
    priors_on_y = base == "gaussian")
}

# The records in the compiled table's order, from code 10 on: each family
# and link rstanarm's stan_glm() takes besides the canonical ones.
linked_family_records <- function(records) {
  table <- list(
    c("binomial_probit", "binomial", "probit"),
    c("binomial_cloglog", "binomial", "cloglog"),
    c("binomial_cauchit", "binomial", "cauchit"),
    c("binomial_log", "binomial", "log"),
    c("poisson_identity", "poisson", "identity"),
    c("poisson_sqrt", "poisson", "sqrt"),
    c("gaussian_log", "gaussian", "log"),
    c("gaussian_inverse", "gaussian", "inverse"),
    c("gamma_inverse", "gamma", "inverse"),
    c("gamma_identity", "gamma", "identity"),
    c("inverse_gaussian", "inverse_gaussian", "1/mu^2"),
    c("inverse_gaussian_log", "inverse_gaussian", "log"),
    c("inverse_gaussian_identity", "inverse_gaussian", "identity"),
    c("inverse_gaussian_inverse", "inverse_gaussian", "inverse"),
    c("nb_identity", "nb", "identity"),
    c("nb_sqrt", "nb", "sqrt"))
  first <- length(records)
  out <- lapply(seq_along(table), function(i) {
    rec <- linked_family_record(table[[i]][1L], as.integer(first + i - 1L), table[[i]][2L],
                                table[[i]][3L], records)
    rec$linked <- TRUE
    rec
  })
  stats::setNames(out, vapply(table, `[`, "", 1L))
}

# A start inside a bounded link's domain. glm()'s fit of a poisson identity
# or a gamma identity model fails where its first least-squares step has a
# negative mean, and the zero vector is no better; when `beta` gives a log
# posterior that is not finite, this tries the intercept at the family's
# mean starting predictor and then the points from there towards `beta`,
# halving the way, and returns the first at which it is finite (`beta`
# itself when none is, for the search to report).
interior_start <- function(gm, beta) {
  rec <- builtin_family(gm$family)
  if (!isTRUE(rec$linked)) return(beta)
  u <- if (gm$aux != "none") 0
  finite <- function(b) is.finite(glm_log_post(gm, c(b, u)))
  if (finite(beta)) return(beta)
  X <- gm$X
  live <- gm$weights > 0
  constant <- which(apply(X[live, , drop = FALSE], 2L, function(col) {
    all(col == col[1L]) && col[1L] != 0
  }))
  if (!length(constant)) return(beta)
  j <- constant[1L]
  eta0 <- rec$start_eta(gm$y[live], gm$weights[live]) - gm$offset[live]
  inner <- numeric(length(beta))
  inner[j] <- stats::weighted.mean(eta0, gm$weights[live]) / X[which(live)[1L], j]
  if (!finite(inner)) return(beta)
  for (t in 2^-(1:30)) {
    b <- inner + t * (beta - inner)
    if (finite(b)) return(b)
  }
  inner
}
