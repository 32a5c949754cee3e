# A result shaped as the formula front end returns one: class
# c("morvane_glm", "morvane_mh"), the draws of the sampled auxiliary
# parameter as a last column named by `aux`, and the `glm` element. It is
# built from an mh_sample() run of eco_family_data() by appending given draws
# of sigma, the gamma shape or theta, so that the methods can be tested on
# draws whose scale or theta varies from draw to draw. Results of mh_glm()
# can replace it where they are available.
glm_contract_result <- function(family, aux_values = NULL, d = eco_family_data(),
                                n_draws = 50) {
  x <- eco_family_run(family, d, n_draws = n_draws)
  aux <- switch(family, gaussian = "sigma", gamma = "shape", nb = "reciprocal_dispersion")
  if (!is.null(aux)) {
    if (is.null(aux_values)) {
      base <- switch(aux, sigma = sqrt(d$scale[["gaussian"]]), shape = 1 / d$scale[["gamma"]],
                     reciprocal_dispersion = 3)
      aux_values <- base * exp(seq(-0.5, 0.5, length.out = nrow(x$draws)))
    }
    x$draws <- cbind(x$draws, rep_len(aux_values, nrow(x$draws)))
    colnames(x$draws)[ncol(x$draws)] <- aux
    x$aux <- aux
  }
  df <- data.frame(y = d$y[[family]], x = d$X[, "x"])
  f <- y ~ x
  environment(f) <- globalenv()
  fam <- switch(family, gaussian = gaussian(), poisson = poisson(), binomial = binomial(),
                gamma = Gamma(link = "log"), nb = MASS::negative.binomial(3))
  x$glm <- list(formula = f, terms = terms(f), xlevels = list(), contrasts = NULL,
                family = fam, prior = NULL, na.action = NULL, data = df)
  class(x) <- c("morvane_glm", "morvane_mh")
  x
}
