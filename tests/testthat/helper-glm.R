# Cases that mh_glm() and rstanarm's stan_glm() fit alike: the same formula,
# data and (default) priors; `mh` and `stan` are the two spellings of the
# family.
glm_reference_cases <- function() {
  list(
    gaussian = list(formula = mpg ~ wt + factor(cyl), data = mtcars,
                    mh = "gaussian", stan = quote(gaussian())),
    gamma = list(formula = Volume ~ log(Girth) + log(Height), data = datasets::trees,
                 mh = quote(Gamma(link = "log")), stan = quote(Gamma(link = "log"))),
    nb = list(formula = Days ~ Sex + Age + Eth, data = quote(MASS::quine),
              mh = "nb", stan = quote(rstanarm::neg_binomial_2())),
    binomial = list(formula = cbind(ncases, ncontrols) ~ unclass(agegp) + unclass(alcgp),
                    data = datasets::esoph, mh = "binomial", stan = quote(binomial())),
    poisson = list(formula = Claims ~ District + unclass(Group) + unclass(Age) +
                     offset(log(Holders)),
                   data = quote(MASS::Insurance), mh = "poisson", stan = quote(poisson()))
  )
}

# Posterior mean, sd and Monte Carlo error of the mean of each column of an
# iterations x chains x parameters array.
draws_moments <- function(arr) {
  d <- posterior::as_draws_array(arr)
  s <- posterior::summarise_draws(d, mean = mean, sd = sd, mcse_mean = posterior::mcse_mean,
                                 mcse_sd = posterior::mcse_sd)
  m <- as.matrix(s[, -1])
  rownames(m) <- s$variable
  m
}

morvane_array <- function(fit) {
  n <- fit$settings$n_draws
  k <- fit$settings$chains
  arr <- array(NA_real_, c(n, k, ncol(fit$draws)),
               dimnames = list(NULL, NULL, colnames(fit$draws)))
  for (j in seq_len(k)) arr[, j, ] <- fit$draws[fit$chain == j, , drop = FALSE]
  arr
}
