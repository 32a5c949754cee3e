#' Compare the posterior with the prior
#'
#' rstanarm's `posterior_vs_prior()` for an [mh_glm()] fit: the model is
#' refitted with `prior_PD = TRUE` (the same call, its likelihood left out,
#' so every prior must be proper), and the medians and central intervals of
#' each parameter's prior and posterior draws are plotted side by side with
#' ggplot2, which shows how much the data moved each parameter.
#'
#' @param object An [mh_glm()] fit.
#' @param pars,regex_pars Parameters to show: exact names, then regular
#'   expressions; all of them (the coefficients and the sampled auxiliary
#'   parameter) by default.
#' @param prob Probability mass of the central intervals, in (0, 1).
#' @param color_by Colour the estimates by `"parameter"`, by `"vs"` (prior
#'   against posterior) or not at all (`"none"`).
#' @param group_by_parameter `TRUE` to put each parameter's prior and
#'   posterior next to each other, `FALSE` (as rstanarm) to show all the
#'   priors in one panel and all the posteriors in another.
#' @param facet_args Arguments of [ggplot2::facet_wrap()].
#' @param ... Arguments for the refit from the priors, passed to [update()]
#'   (`n_draws`, `chains`, `seed`, ...).
#' @return A ggplot object, whose `data` holds a data frame with columns
#'   `parameter`, `timing` (`"prior"` or `"posterior"`), `estimate` (the
#'   median), `lower` and `upper`.
#' @examples
#' \donttest{
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   fit <- mh_glm(mpg ~ wt, data = mtcars, n_draws = 1000)
#'   posterior_vs_prior(fit, n_draws = 1000)
#' }
#' }
#' @export
posterior_vs_prior <- function(object, ...) UseMethod("posterior_vs_prior")

#' @rdname posterior_vs_prior
#' @export
#' @rawNamespace S3method(rstanarm::posterior_vs_prior, morvane_glm)
posterior_vs_prior.morvane_glm <- function(object, pars = NULL, regex_pars = NULL, prob = 0.9,
                                           color_by = c("parameter", "vs", "none"),
                                           group_by_parameter = FALSE, facet_args = list(),
                                           ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop_arg("posterior_vs_prior() draws with the ggplot2 package; install it with ",
             "install.packages(\"ggplot2\").")
  }
  color_by <- match.arg(color_by)
  prob <- check_number(prob, "prob", 0, what = "a single number between 0 and 1")
  if (prob >= 1) stop_arg("`prob` must be a single number between 0 and 1, not ", prob, ".")
  if (!isTRUE(group_by_parameter) && !isFALSE(group_by_parameter)) {
    stop_arg("`group_by_parameter` must be TRUE or FALSE.")
  }
  if (!is.list(facet_args)) stop_arg("`facet_args` must be a list.")
  cols <- select_pars(object, pars, regex_pars)
  prior_fit <- stats::update(object, prior_PD = TRUE, ...)
  table <- prior_posterior_table(prior_fit$draws[, cols, drop = FALSE],
                                 object$draws[, cols, drop = FALSE], prob)
  prior_posterior_plot(table, color_by, group_by_parameter, facet_args)
}

# The medians and central `prob` intervals of the prior and the posterior
# draws (matrices with the same columns), one row per parameter and timing.
prior_posterior_table <- function(prior, posterior, prob) {
  a <- (1 - prob) / 2
  one <- function(draws, timing) {
    q <- apply(draws, 2L, stats::quantile, probs = c(0.5, a, 1 - a), names = FALSE)
    data.frame(parameter = colnames(draws), timing = timing, estimate = q[1L, ],
               lower = q[2L, ], upper = q[3L, ], stringsAsFactors = FALSE)
  }
  out <- rbind(one(prior, "prior"), one(posterior, "posterior"))
  out$parameter <- factor(out$parameter, levels = colnames(posterior))
  out$timing <- factor(out$timing, levels = c("prior", "posterior"))
  rownames(out) <- NULL
  out
}

prior_posterior_plot <- function(table, color_by, group_by_parameter, facet_args) {
  gg <- asNamespace("ggplot2")
  colour <- switch(color_by, parameter = "parameter", vs = "timing", none = NULL)
  x <- if (group_by_parameter) "timing" else "parameter"
  facet <- if (group_by_parameter) "parameter" else "timing"
  # The mappings as symbols, which ggplot2 looks up among the table's columns.
  map <- list(x = x, y = "estimate", ymin = "lower", ymax = "upper", colour = colour)
  aes <- do.call(gg$aes, lapply(map[!vapply(map, is.null, TRUE)], as.name))
  facet_args$facets <- facet_args$facets %||% stats::as.formula(paste("~", facet))
  if (is.null(facet_args$scales)) facet_args$scales <- "free"
  gg$ggplot(table, aes) +
    gg$geom_pointrange() +
    do.call(gg$facet_wrap, facet_args) +
    gg$labs(x = NULL, y = NULL) +
    gg$coord_flip() +
    gg$theme(legend.position = if (is.null(colour)) "none" else "right")
}
