#' The negative binomial family with its size sampled
#'
#' rstanarm's name for the negative binomial family of [mh_glm()] whose
#' size theta (the reciprocal dispersion) is sampled with the
#' coefficients, so that a `stan_glm(family = neg_binomial_2())` call runs
#' here as it stands. It is the same family as `family = "nb"`.
#'
#' @param link The link: only `"log"` is sampled here (rstanarm also has
#'   `"identity"` and `"sqrt"`).
#' @return A family object whose `family` is `"neg_binomial_2"`.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fit <- mh_glm(Days ~ Sex + Age, data = MASS::quine, family = neg_binomial_2(),
#'                 n_draws = 1000)
#'   fit$aux
#' }
#' @export
neg_binomial_2 <- function(link = "log") {
  if (!is.character(link) || length(link) != 1L || is.na(link)) {
    stop_arg("`link` must be a link name such as \"log\", not ", describe(link), ".")
  }
  if (!identical(link, "log")) {
    stop_arg("The negative binomial family needs the log link, not ", link, ".")
  }
  nb_family_object()
}
