# Fixtures for the tests of the result's methods: short runs of the front-end
# poisson model, of each built-in family on eco_family_data()
# (helper-models.R), and a result whose
# draws are replaced by given coefficient vectors (so that what a method
# computes from the draws can be compared with mgcv's or the family's own
# values at known coefficients).

eco_pois_run <- function(chains = 2, n_draws = 300, seed = 31, ...) {
  m <- fe_poisson_model()
  set.seed(seed)
  mh_sample(m$X, m$y, "poisson", m$mode, m$V, S = m$S, weights = m$weights,
            offset = m$offset, n_draws = n_draws, burnin = 20, chains = chains, ...,
            df = 10, rw_scale = 0)
}

# A short mh_sample() run of `family` on eco_family_data(), as a result that
# holds its model.
eco_family_run <- function(family, d = eco_family_data(), n_draws = 50) {
  y <- d$y[[family]]
  V <- diag(0.01, 2)
  set.seed(33)
  mh_sample(d$X, y, family, d$beta, V, weights = d$w, offset = d$offset,
            scale = d$scale[[family]], theta = if (family == "nb") 3, n_draws = n_draws,
            chains = 1L, df = 10, rw_scale = 0)
}

# `x` with its draws replaced by the rows of `draws` (one chain).
eco_with_draws <- function(x, draws) {
  draws <- matrix(draws, ncol = ncol(x$draws), dimnames = list(NULL, colnames(x$draws)))
  x$draws <- draws
  x$chain <- rep(1L, nrow(draws))
  x$settings$chains <- 1L
  x$settings$n_draws <- nrow(draws)
  x
}

eco_png <- function(code) {
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 800, height = 600)
  on.exit(if (grDevices::dev.cur() > 1) grDevices::dev.off())
  force(code)
  grDevices::dev.off()
  path
}
