#' Trace plots and marginal densities
#'
#' `plot()` draws, for each chosen coefficient, its trace (the stored states
#' against their number, one line per chain) beside the density of its
#' draws in each chain, with base graphics. Chains that have mixed give
#' traces that overlap like noise and densities that agree. `pars` picks
#' the coefficients as in [summary.morvane_mh()]; by default the first four
#' are shown. More than `per_page` coefficients are drawn on several pages,
#' asking before each new one on an interactive device.
#'
#' With `plotfun` (rstanarm's argument), the plot is instead bayesplot's
#' `mcmc_<plotfun>()` of the draws, as rstanarm's `plot()` draws it:
#' `plot(fit, "areas")`, `plot(fit, plotfun = "intervals")`,
#' `plot(fit, "hist", pars = "x")`. As in rstanarm, the name may come as the
#' second argument when it is not the name of a coefficient. A bayesplot
#' plot takes every coefficient by default (auxiliary parameters included)
#' and returns the ggplot object.
#'
#' @param x An object of class `"morvane_mh"`.
#' @param pars,regex_pars Coefficients to plot: names, term labels,
#'   regular expressions or positions, as in [summary.morvane_mh()]; `NULL`
#'   plots the first four (all of them for a bayesplot plot).
#' @param type `"both"` (trace and density side by side), `"trace"` or
#'   `"density"`.
#' @param per_page Number of coefficients per page.
#' @param col Colours of the chains, recycled.
#' @param ask Whether to ask before a new page.
#' @param plotfun Name of a bayesplot `mcmc_` function, with or without
#'   the prefix (`"areas"`, `"intervals"`, `"hist"`, `"dens_overlay"`,
#'   `"trace"`, ...); `NULL` draws the base-graphics traces and densities.
#' @param ... Further graphical parameters passed to [graphics::plot()], or
#'   arguments of the bayesplot function.
#' @return `x`, invisibly; with `plotfun`, the ggplot object.
#' @seealso [plot_smooth()] for the smooths of an [mh_gam()] result;
#'   `bayesplot::mcmc_trace()` and its kin take a result (or its
#'   [as.array()][as.array.morvane_mh]) as well.
#' @examples
#' set.seed(7)
#' X <- cbind("(Intercept)" = 1, x = rnorm(60))
#' y <- rpois(60, exp(X %*% c(0.5, 0.3)))
#' fit <- glm(y ~ X - 1, family = poisson)
#' draws <- mh_sample(X, y, "poisson", coef(fit), vcov(fit), n_draws = 500, chains = 2)
#' plot(draws)
#' @export
plot.morvane_mh <- function(x, pars = NULL, type = c("both", "trace", "density"),
                            per_page = 4L, col = NULL, ask = NULL, ..., plotfun = NULL,
                            regex_pars = NULL) {
  if (is.null(plotfun) && is.character(pars) && length(pars) == 1L && !is.na(pars) &&
      !pars %in% colnames(x$draws) && !is.null(mcmc_function(pars, quiet = TRUE))) {
    plotfun <- pars
    pars <- NULL
  }
  if (!is.null(plotfun)) return(bayesplot_draws(x, plotfun, pars, regex_pars, ...))
  type <- match.arg(type)
  if (is.null(pars) && is.null(regex_pars)) pars <- seq_len(min(4L, ncol(x$draws)))
  cols <- select_pars(x, pars, regex_pars)
  per_page <- check_count(per_page, "per_page", 1L)
  a <- as.array.morvane_mh(x, pars = cols)
  k <- dim(a)[2L]
  if (is.null(col)) col <- chain_colours(k)
  col <- rep_len(col, k)
  pages <- ceiling(length(cols) / per_page)
  if (is.null(ask)) ask <- pages > 1L && grDevices::dev.interactive()
  panels <- if (type == "both") 2L else 1L
  old <- graphics::par(mfrow = c(min(per_page, length(cols)), panels),
                       mar = c(3.5, 3.5, 2, 1), mgp = c(2.2, 0.7, 0), ask = ask)
  on.exit(graphics::par(old))
  # The iterations of the stored states, as as.mcmc() numbers them: the first
  # after the burn-in, then every `thin`-th.
  iter <- x$settings$burnin + 1 + x$settings$thin * (seq_len(dim(a)[1L]) - 1)
  for (j in seq_along(cols)) {
    name <- dimnames(a)[[3L]][j]
    m <- matrix(a[, , j], dim(a)[1L], k)
    if (type != "density") trace_panel(iter, m, col, name, ...)
    if (type != "trace") density_panel(m, col, name, ...)
    if (j == 1L && k > 1L) {
      graphics::legend("topright", legend = paste("chain", seq_len(k)), col = col, lwd = 2,
                       bg = grDevices::adjustcolor("white", 0.8), cex = 0.8)
    }
  }
  invisible(x)
}

# bayesplot's mcmc_<name>() function, or NULL (with `quiet`) when there is
# none.
mcmc_function <- function(plotfun, quiet = FALSE) {
  if (!is.character(plotfun) || length(plotfun) != 1L || is.na(plotfun)) {
    stop_arg("`plotfun` must be the name of a bayesplot mcmc_ function, not ",
             describe(plotfun), ".")
  }
  if (!requireNamespace("bayesplot", quietly = TRUE)) {
    if (quiet) return(NULL)
    stop_arg("plot() with `plotfun` needs the bayesplot package.")
  }
  name <- if (startsWith(plotfun, "mcmc_")) plotfun else paste0("mcmc_", plotfun)
  fun <- get0(name, envir = asNamespace("bayesplot"), mode = "function")
  if (is.null(fun) && !quiet) {
    stop_arg("`plotfun` \"", plotfun, "\" is not a function of bayesplot: ",
             "bayesplot::", name, "() does not exist.")
  }
  fun
}

bayesplot_draws <- function(x, plotfun, pars, regex_pars, ...) {
  fun <- mcmc_function(plotfun)
  fun(as.array.morvane_mh(x, pars = pars, regex_pars = regex_pars), ...)
}

chain_colours <- function(k) {
  base <- c("#1b6ca8", "#d1495b", "#3c9d5d", "#edae49", "#6d597a", "#00798c")
  grDevices::adjustcolor(rep_len(base, k), alpha.f = if (k > 1L) 0.7 else 1)
}

trace_panel <- function(iter, m, col, name, ...) {
  graphics::plot(range(iter), range(m), type = "n", xlab = "iteration", ylab = name,
                 main = paste("Trace of", name), ...)
  for (k in seq_len(ncol(m))) graphics::lines(iter, m[, k], col = col[k])
}

density_panel <- function(m, col, name, ...) {
  if (all(m == m[1L])) {
    # No spread to smooth: the whole posterior sits at one value.
    graphics::plot(m[1L], 1, type = "h", lwd = 2, ylim = c(0, 1), xlab = name, ylab = "",
                   yaxt = "n",
                   main = paste("Density of", name, "(constant)"), ...)
    return(invisible())
  }
  dens <- lapply(seq_len(ncol(m)), function(k) stats::density(m[, k]))
  graphics::plot(range(vapply(dens, function(d) range(d$x), numeric(2))),
                 c(0, max(vapply(dens, function(d) max(d$y), numeric(1)))), type = "n",
                 xlab = name, ylab = "density", main = paste("Density of", name), ...)
  for (k in seq_along(dens)) graphics::lines(dens[[k]], col = col[k], lwd = 1.5)
}

#' The posterior of a smooth term of an mh_gam() result
#'
#' `plot_smooth()` plots the posterior of one smooth of a model sampled with
#' [mh_gam()], as a function of its variable: the posterior median of the
#' curve, a pointwise credible band and a few draws of the curve.
#' `smooth_posterior()` returns the numbers behind the plot. The smooth is
#' evaluated on a grid over the range of its variable in the fit's data
#' with [mgcv::PredictMat()], so it is the centred term that
#' `predict(fit, type = "terms")` gives, without the intercept. A numeric
#' `by` variable is set to 1 and a factor `by` to the smooth's level.
#' Smooths of one numeric variable are supported.
#'
#' @param x An object of class `"morvane_mh"` returned by [mh_gam()].
#' @param term The smooth: its label as mgcv prints it (for example
#'   `"s(mag)"`) or its position among the fit's smooths.
#' @param n Number of grid points.
#' @param level Probability of the pointwise credible band.
#' @param n_curves Number of draws of the curve drawn (0 for none); they are
#'   spread evenly over the stored draws.
#' @param col Colour of the band and of the curves.
#' @param xlab,ylab,main Axis labels and title; by default the variable and
#'   the smooth's label.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `smooth_posterior()` returns a list with `grid` (a data frame
#'   with the variable, `median`, `lower` and `upper`), `draws` (a matrix,
#'   one row per grid point and one column per stored draw) and `label`.
#'   `plot_smooth()` returns it invisibly.
#' @examples
#' if (requireNamespace("mgcv", quietly = TRUE)) {
#'   fit <- mgcv::gam(mpg ~ s(hp, k = 5), data = mtcars, method = "REML")
#'   set.seed(8)
#'   draws <- mh_gam(fit, n_draws = 500)
#'   plot_smooth(draws, "s(hp)")
#' }
#' @export
plot_smooth <- function(x, term = 1L, n = 100L, level = 0.95, n_curves = 20L,
                        col = "#1b6ca8", xlab = NULL, ylab = NULL, main = NULL, ...) {
  sp <- smooth_posterior(x, term, n, level)
  n_curves <- check_count(n_curves, "n_curves", 0L)
  g <- sp$grid
  v <- g[[1L]]
  pick <- unique(round(seq(1, ncol(sp$draws), length.out = min(n_curves, ncol(sp$draws)))))
  graphics::plot(range(v), range(g$lower, g$upper, sp$draws[, pick]), type = "n",
                 xlab = if (is.null(xlab)) names(g)[1L] else xlab,
                 ylab = if (is.null(ylab)) sp$label else ylab,
                 main = if (is.null(main)) {
                   sprintf("Posterior of %s: median, %g%% band, %d draws", sp$label,
                           100 * level, length(pick))
                 } else {
                   main
                 }, ...)
  graphics::polygon(c(v, rev(v)), c(g$lower, rev(g$upper)),
                    col = grDevices::adjustcolor(col, 0.2), border = NA)
  if (length(pick)) {
    graphics::matlines(v, sp$draws[, pick, drop = FALSE], lty = 1,
                       col = grDevices::adjustcolor(col, 0.35))
  }
  graphics::lines(v, g$lower, lty = 2)
  graphics::lines(v, g$upper, lty = 2)
  graphics::lines(v, g$median, lwd = 2)
  graphics::rug(x$gam$model[[names(g)[1L]]], col = "grey40")
  invisible(sp)
}

#' @rdname plot_smooth
#' @export
smooth_posterior <- function(x, term = 1L, n = 100L, level = 0.95) {
  if (!inherits(x, "morvane_mh") || is.null(x$gam)) {
    stop_arg("`x` must be a result of mh_gam(), not ", describe(x), ".")
  }
  n <- check_count(n, "n", 2L)
  level <- check_number(level, "level", 0, what = "a single probability between 0 and 1")
  if (level >= 1) stop_arg("`level` must be a single probability between 0 and 1, not ",
                           format(level), ".")
  sm <- find_smooth(x$gam, term)
  v <- sm$term
  data <- x$gam$model
  if (length(v) != 1L || !is.numeric(data[[v]])) {
    stop_arg("plot_smooth() draws smooths of one numeric variable; ", sm$label,
             " is a smooth of ", paste(v, collapse = ", "), ".")
  }
  r <- range(data[[v]])
  grid <- stats::setNames(data.frame(seq(r[1L], r[2L], length.out = n)), v)
  if (!identical(sm$by, "NA")) {
    grid[[sm$by]] <- if (!is.null(sm$by.level)) {
      factor(rep(sm$by.level, n), levels = levels(data[[sm$by]]))
    } else {
      1
    }
  }
  Xs <- mgcv::PredictMat(sm, grid)
  f <- Xs %*% t(x$draws[, sm$first.para:sm$last.para, drop = FALSE])
  tail <- (1 - level) / 2
  q <- apply(f, 1L, stats::quantile, probs = c(0.5, tail, 1 - tail), names = FALSE)
  out <- grid[1L]
  out$median <- q[1L, ]
  out$lower <- q[2L, ]
  out$upper <- q[3L, ]
  list(grid = out, draws = unname(f), label = sm$label)
}

find_smooth <- function(gam, term) {
  labels <- vapply(gam$smooth, function(s) s$label, character(1))
  if (!length(labels)) stop_arg("The model of `x` has no smooth terms.")
  i <- if (is.character(term) && length(term) == 1L) {
    match(term, labels)
  } else if (is_num(term) && length(term) == 1L && term %in% seq_along(labels)) {
    as.integer(term)
  } else {
    NA_integer_
  }
  if (is.na(i)) {
    stop_arg("`term` must be the label or position of one of the smooths ",
             paste0("\"", labels, "\"", collapse = ", "), "; got ",
             if (is.character(term) && length(term) == 1L) paste0("\"", term, "\"") else describe_value(term),
             ".")
  }
  gam$smooth[[i]]
}
