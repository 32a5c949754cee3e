# The built-in families, one record each. Everything the R side knows about
# a family is here: the name and code the compiled routines take, the link,
# which R family objects stand for it, whether it has a negative binomial
# size theta, the auxiliary parameter that mh_glm() samples, the pieces of
# the search for the posterior mode, and the densities and simulations of
# the predictions. Every other file asks builtin_family() for these facts,
# and a name that is not a record is an error there, never a guess.
#
# The compiled module keeps its own table of the families, in code order
# (src/family_table.h), and a test checks that the two agree. To add a
# family: its term in src/terms.h, its code, case and row in that table,
# and one record below (see the README, "For package authors").
#
# Arguments of the record's functions: `eta` the linear predictor with the
# offset, `y` the response (a proportion for the binomial), `w` the prior
# weights, `scale` and `theta` the family's parameters (theta NULL for a
# family without one), each a number or one value per entry.

family_record <- function(name, code, link, linkinv, object_name, theta = FALSE, aux = NULL,
                          trials = FALSE, counts = FALSE, outside = NULL, support_text = NULL,
                          information, start_eta, score, edge = NULL, simulate, log_density,
                          variance, r_object, start_object = r_object, glm_names = name,
                          glm_object = r_object, sampled_object_name = NULL,
                          priors_on_y = FALSE, wrong_link = NULL) {
  list(name = name, code = code, link = link, linkinv = linkinv, object_name = object_name,
       theta = theta, aux = aux, trials = trials, counts = counts, outside = outside,
       support = function(y) if (!is.null(outside) && any(outside(y))) support_text,
       information = information, start_eta = start_eta, score = score, edge = edge,
       simulate = simulate, log_density = log_density, variance = variance,
       r_object = r_object, start_object = start_object, glm_names = glm_names,
       glm_object = glm_object, sampled_object_name = sampled_object_name,
       priors_on_y = priors_on_y, wrong_link = wrong_link)
}

# The auxiliary parameter that mh_glm() samples with the coefficients, on
# the log scale u, and what each of its values makes of the scale or theta
# (`scale` or `theta` a function of the parameter). The joint posterior's
# derivatives in u (R/proposal-glm.R) take from here:
#   precision(u)  what multiplies the family's score and information in
#     the coefficients (1 / scale);
#   size(u)  theta at u, for a parameter that is theta (NULL otherwise);
#   terms(y, eta, theta, s)  list(sums, xu): the `columns` per-row columns
#     (before the prior weight) whose sums give the derivatives in u, and
#     the mixed derivative with eta, from the score s;
#   derivatives(sums, u, W, totals)  list(g_u, H_uu) from the summed
#     columns, the weight sum W and the run's totals, before the prior and
#     the Jacobian of u;
#   residual(y, mu), from_moment(r2, dof)  for a scale: the residual whose
#     weighted squares start it, and its value from their mean;
#   moment_start(y, mu, w, dof)  otherwise: a moment estimate from glm()'s
#     fit.
aux_record <- function(name, scale = NULL, theta = NULL, precision = function(u) 1,
                       size = NULL, terms, columns = 1L, derivatives, residual = NULL,
                       from_moment = NULL, moment_start = NULL) {
  list(name = name, scale = scale, theta = theta, precision = precision, size = size,
       terms = terms, columns = columns, derivatives = derivatives, residual = residual,
       from_moment = from_moment, moment_start = moment_start)
}

builtin_families <- list(
  gaussian = family_record(
    "gaussian", 0L, "identity", linkinv = function(eta) eta,
    object_name = function(name) identical(name, "gaussian"),
    aux = aux_record(
      "sigma", scale = function(a) a^2, precision = function(u) exp(-2 * u),
      terms = function(y, eta, theta, s) list(sums = list((y - eta)^2), xu = -2 * s),
      derivatives = function(sums, u, W, totals) {
        prec <- exp(-2 * u)
        list(g_u = -W + prec * sums, H_uu = -2 * prec * sums)
      },
      residual = function(y, mu) y - mu, from_moment = function(r2, dof) sqrt(r2 / dof)),
    # rstanarm puts the priors of this family on the scale of y: the
    # autoscaling divides by sd(y), and the intercept's is centred at mean(y).
    priors_on_y = TRUE,
    # Per-observation information in eta before the prior weight and the
    # scale. `expected` drives the scoring steps (it is positive wherever
    # the mean is finite, so every step is an ascent direction); `observed`
    # is the curvature itself, which V must match. The two agree for the
    # canonical links (gaussian, poisson, binomial).
    information = function(eta, y, theta) {
      one <- rep(1, length(eta))
      list(expected = one, observed = one)
    },
    start_eta = function(y, w) y,
    score = function(eta, y, theta) y - eta,
    simulate = function(len, mu, w, scale, theta) stats::rnorm(len, mu, sqrt(scale / w)),
    log_density = function(y, mu, w, scale, theta) {
      stats::dnorm(y, mu, sqrt(scale / w), log = TRUE)
    },
    variance = function(mu, w, scale, theta) scale,
    r_object = function(theta) stats::gaussian()),

  poisson = family_record(
    "poisson", 1L, "log", linkinv = function(eta) exp(eta),
    object_name = function(name) identical(name, "poisson"),
    counts = TRUE,
    outside = function(y) y < 0, support_text = "counts (whole numbers, not negative)",
    information = function(eta, y, theta) {
      mu <- exp(eta)
      list(expected = mu, observed = mu)
    },
    start_eta = function(y, w) log(y + 0.1),
    score = function(eta, y, theta) y - exp(eta),
    edge = list(reached = function(eta) any(exp(eta) < 10 * .Machine$double.eps),
                what = "means of 0"),
    simulate = function(len, mu, w, scale, theta) stats::rpois(len, mu),
    log_density = function(y, mu, w, scale, theta) w * stats::dpois(y, mu, log = TRUE),
    variance = function(mu, w, scale, theta) rowMeans(mu),
    r_object = function(theta) stats::poisson()),

  binomial = family_record(
    "binomial", 2L, "logit", linkinv = function(eta) stats::plogis(eta),
    object_name = function(name) identical(name, "binomial"),
    # The response is a proportion and the prior weights are the numbers of
    # trials; simulations and new responses are numbers of successes.
    trials = TRUE,
    outside = function(y) y < 0 | y > 1,
    support_text = "proportions in [0, 1] (give the numbers of trials as `weights`)",
    information = function(eta, y, theta) {
      mu <- stats::plogis(eta)
      v <- mu * (1 - mu)
      list(expected = v, observed = v)
    },
    start_eta = function(y, w) stats::qlogis((w * y + 0.5) / (w + 1)),
    score = function(eta, y, theta) y - stats::plogis(eta),
    edge = list(reached = function(eta) {
      tiny <- 10 * .Machine$double.eps
      mu <- stats::plogis(eta)
      any(mu < tiny | mu > 1 - tiny)
    }, what = "probabilities of 0 or 1"),
    simulate = function(len, mu, w, scale, theta) stats::rbinom(len, round(w), mu),
    log_density = function(y, mu, w, scale, theta) binomial_log_density(y, w, mu),
    # As rstanarm measures a binomial model, in counts of successes.
    variance = function(mu, w, scale, theta) rowMeans(mu * (1 - mu) * w),
    r_object = function(theta) stats::binomial()),

  gamma = family_record(
    "gamma", 3L, "log", linkinv = function(eta) exp(eta),
    object_name = function(name) identical(name, "Gamma"),
    # mgcv's and this package's scale is the dispersion, the reciprocal of
    # the shape.
    aux = aux_record(
      "shape", scale = function(a) 1 / a, precision = function(u) exp(u),
      terms = function(y, eta, theta, s) list(sums = list(eta + y * exp(-eta)), xu = s),
      derivatives = function(sums, u, W, totals) {
        k <- exp(u)
        g_u <- k * (W * (u + 1 - digamma(k)) + totals[[3L]] - sums)
        list(g_u = g_u, H_uu = g_u + k * W * (1 - k * trigamma(k)))
      },
      residual = function(y, mu) (y - mu) / mu, from_moment = function(r2, dof) 1 / (r2 / dof)),
    outside = function(y) y <= 0, support_text = "positive values",
    information = function(eta, y, theta) {
      list(expected = rep(1, length(eta)), observed = y * exp(-eta))
    },
    start_eta = function(y, w) log(y),
    score = function(eta, y, theta) y * exp(-eta) - 1,
    simulate = function(len, mu, w, scale, theta) {
      stats::rgamma(len, shape = w / scale, scale = mu * scale / w)
    },
    log_density = function(y, mu, w, scale, theta) {
      stats::dgamma(y, shape = w / scale, scale = mu * scale / w, log = TRUE)
    },
    variance = function(mu, w, scale, theta) scale * rowMeans(mu^2),
    r_object = function(theta) stats::Gamma(link = "log"),
    glm_names = c("Gamma", "gamma"),
    # mh_glm()'s message for an R object of the family with another link.
    wrong_link = paste0("The Gamma family is supported with the log link only: use ",
                        "Gamma(link = \"log\"), not the %s link.")),

  nb = family_record(
    "nb", 4L, "log", linkinv = function(eta) exp(eta),
    # MASS's negative.binomial() and mgcv's negbin() and nb() name
    # themselves with their size, as in "Negative Binomial(2.5)".
    object_name = function(name) {
      is.character(name) && length(name) == 1L && grepl("^Negative Binomial\\(", name)
    },
    theta = TRUE, counts = TRUE,
    aux = aux_record(
      "reciprocal_dispersion", theta = function(a) a, size = function(u) exp(u),
      terms = function(y, eta, theta, s) {
        th <- theta
        mu <- exp(eta)
        d1 <- digamma(y + th) - digamma(th) + log(th) + 1 - log(th + mu) - (th + y) / (th + mu)
        d2 <- trigamma(y + th) - trigamma(th) + 1 / th - 1 / (th + mu) - (mu - y) / (th + mu)^2
        list(sums = list(d1, d2), xu = th * (y - mu) * mu / (th + mu)^2)
      },
      columns = 2L,
      derivatives = function(sums, u, W, totals) {
        th <- exp(u)
        g_u <- th * sums[1L]
        list(g_u = g_u, H_uu = th^2 * sums[2L] + g_u)
      },
      moment_start = function(y, mu, w, dof) {
        live <- w > 0
        excess <- sum(w[live] * ((y - mu)^2 - mu)[live]) / sum(w[live] * mu[live]^2)
        if (is.finite(excess) && excess > 0) 1 / excess else 100
      }),
    outside = function(y) y < 0, support_text = "counts (whole numbers, not negative)",
    information = function(eta, y, theta) {
      mu <- exp(eta)
      list(expected = theta * mu / (theta + mu),
           observed = theta * mu * (theta + y) / (theta + mu)^2)
    },
    start_eta = function(y, w) log(y + 1 / 6),
    score = function(eta, y, theta) {
      mu <- exp(eta)
      theta * (y - mu) / (theta + mu)
    },
    edge = list(reached = function(eta) any(exp(eta) < 10 * .Machine$double.eps),
                what = "means of 0"),
    simulate = function(len, mu, w, scale, theta) stats::rnbinom(len, size = theta, mu = mu),
    log_density = function(y, mu, w, scale, theta) {
      w * stats::dnbinom(y, size = theta, mu = mu, log = TRUE)
    },
    variance = function(mu, w, scale, theta) rowMeans(mu + mu^2 / theta),
    r_object = function(theta) {
      if (!requireNamespace("MASS", quietly = TRUE)) {
        stop_arg("family() of a negative binomial model needs the MASS package.")
      }
      MASS::negative.binomial(theta)
    },
    # glm() has no negative binomial of its own; the poisson fit starts it.
    start_object = function(theta) stats::poisson(),
    # By a name, mh_glm() samples theta; the names rstanarm's and mgcv's
    # objects with theta sampled give themselves say the same.
    glm_names = c("nb", "neg_binomial_2", "negbin", "negative.binomial"),
    glm_object = function(theta) nb_family_object(),
    sampled_object_name = c("neg_binomial_2", "negative binomial"))
)

# The families whose parameters mgcv estimates (R/families-mgcv.R), held
# at given values.
builtin_families <- c(builtin_families, mgcv_family_records())

# The families under their other links, and the inverse gaussian
# (R/families-links.R).
builtin_families <- c(builtin_families, linked_family_records(builtin_families))

# An R family object for the negative binomial with theta sampled: the log
# link (or another of the poisson's), and the name rstanarm gives it.
nb_family_object <- function(link = "log") {
  fam <- stats::poisson(link = link)
  fam$family <- "neg_binomial_2"
  fam$variance <- function(mu) stop("the variance depends on the sampled theta")
  fam$aic <- NULL
  class(fam) <- c("morvane_nb", "family")
  fam
}

# The record a family name given to mh_glm() stands for, or NULL.
glm_name_family <- function(name) {
  for (f in builtin_families) if (name %in% f$glm_names) return(f)
  NULL
}

# The record of an R family object whose auxiliary parameter is to be
# sampled (its name says so, or it is nb_family_object()'s), or NULL.
sampled_object_family <- function(family) {
  for (f in builtin_families) {
    if (family$family %in% f$sampled_object_name) return(f)
  }
  if (inherits(family, "morvane_nb")) builtin_family("nb")
}

# The families of the reference routines, and mgcv's families with a
# parameter vector: together every record.
family_names <- names(Filter(function(f) !isTRUE(f$extended) && !isTRUE(f$linked),
                             builtin_families))
mgcv_family_names <- names(Filter(function(f) isTRUE(f$extended), builtin_families))
linked_family_names <- names(Filter(function(f) isTRUE(f$linked), builtin_families))

# The link of each reference family; an R family object maps to a built-in
# family only with this link.
family_links <- vapply(builtin_families[family_names], function(f) f$link, "")

# The record of a built-in family by its name. The names come from the
# argument checks, so an unknown one is a fault of the package, reported as
# such rather than answered with some other family's formulas.
builtin_family <- function(name) {
  if (!is.character(name) || length(name) != 1L || is.na(name) ||
      !name %in% names(builtin_families)) {
    stop("internal error: ", if (is.character(name)) paste0("\"", name, "\"", collapse = ", ")
         else describe(name), " is not a built-in family (",
         paste(names(builtin_families), collapse = ", "),
         ").", call. = FALSE)
  }
  builtin_families[[name]]
}

# The built-in family that an R family object stands for, from its name and
# link: the family's name, or NULL when no record takes the object.
object_family <- function(name, link) {
  for (f in builtin_families) {
    if (f$object_name(name) && identical(link, f$link)) return(f$name)
  }
  NULL
}

# theta as the compiled routines take it: a number for every family, which
# those without a size ignore. Everywhere else a family without theta (or
# one whose theta is sampled) has theta NULL.
theta_arg <- function(theta) if (is.null(theta)) 1 else as.numeric(theta)

# Whether a family is one of mgcv's with a parameter vector theta
# (R/families-mgcv.R), whose densities and means are formed in R.
extended_family <- function(name) isTRUE(builtin_family(name)$extended)

# Whether the reference routines (sampling_likelihood_cpp and the rest)
# know the family: mgcv's families and those under other links go through
# the package's own routines instead.
reference_family <- function(name) name %in% family_names

inverse_link <- function(eta, family) builtin_family(family)$linkinv(eta)
