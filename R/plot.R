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
#' [mh_gam()]; `smooth_posterior()` returns the numbers behind the plot.
#' The smooth is evaluated with [mgcv::PredictMat()] at every stored draw,
#' so it is the centred term that `predict(fit, type = "terms")` gives,
#' without the intercept. A numeric `by` variable is set to 1 and a factor
#' `by` to the smooth's level. By kind of smooth:
#' * a smooth of one numeric variable: the posterior median of the curve on
#'   a grid over the range of the variable in the fit's data, a pointwise
#'   credible band and a few draws of the curve;
#' * a smooth of two numeric variables (`s(x, z)`, `te()`, `ti()`, `t2()`):
#'   two rasters with contours on an `n` x `n` grid over the data's ranges,
#'   the posterior median of the surface and the width of its pointwise
#'   credible band, as [mgcv::vis.gam()] draws a fit; grid points farther
#'   than `too_far` from the data (on the unit square, see
#'   [mgcv::exclude.too.far()], as [mgcv::plot.gam()] does) are left blank
#'   in the plot;
#' * a factor-smooth interaction (`s(x, fac, bs = "fs")`): one curve (the
#'   posterior median, with its band) per level of the factor;
#' * a random effect (`s(fac, bs = "re")`): a caterpillar plot, the posterior
#'   median and central interval of each level's effect, sorted by median.
#' Other smooths (of three or more variables, Markov random fields, ...)
#' are refused; `predict(x, newdata, terms = )` gives any term's draws.
#'
#' @param x An object of class `"morvane_mh"` returned by [mh_gam()].
#' @param term The smooth: its label as mgcv prints it (for example
#'   `"s(mag)"`) or its position among the fit's smooths.
#' @param n Number of grid points: along the variable, or along each of
#'   the two variables of a surface; `NULL` means 100, and 40 for a surface.
#' @param level Probability of the pointwise credible band.
#' @param n_curves Number of draws of a curve of one variable drawn (0 for
#'   none); they are spread evenly over the stored draws.
#' @param too_far For a surface: grid points farther than this from every
#'   observation, with both variables scaled to the unit interval, are not
#'   drawn; 0 draws them all.
#' @param col Colour of the band and of the curves (for a factor-smooth
#'   interaction, one colour per level, recycled).
#' @param xlab,ylab,main Axis labels and title; by default the variable and
#'   the smooth's label.
#' @param ... Further graphical parameters passed to [graphics::plot()] (or
#'   [graphics::image()] for a surface).
#' @return `smooth_posterior()` returns a list with `type` (`"curve"`,
#'   `"surface"`, `"factor_curves"` or `"random_effect"`), `grid` (a data
#'   frame with the variables, or for a random effect the `level`, and
#'   `median`, `lower`, `upper`, and for a surface `width`, the band's width),
#'   `draws` (a matrix, one row per grid point or level and one column per
#'   stored draw) and `label`. `plot_smooth()` returns it invisibly.
#' @examples
#' if (requireNamespace("mgcv", quietly = TRUE)) {
#'   fit <- mgcv::gam(mpg ~ s(hp, k = 5), data = mtcars, method = "REML")
#'   set.seed(8)
#'   draws <- mh_gam(fit, n_draws = 500)
#'   plot_smooth(draws, "s(hp)")
#'   fit2 <- mgcv::gam(mpg ~ te(hp, wt, k = 3), data = mtcars, method = "REML")
#'   plot_smooth(mh_gam(fit2, n_draws = 500), "te(hp,wt)")
#' }
#' @export
plot_smooth <- function(x, term = 1L, n = NULL, level = 0.95, n_curves = 20L,
                        too_far = 0.1, col = "#1b6ca8", xlab = NULL, ylab = NULL,
                        main = NULL, ...) {
  sp <- smooth_posterior(x, term, n, level)
  n_curves <- check_count(n_curves, "n_curves", 0L)
  too_far <- check_number(too_far, "too_far", 0, strict = FALSE,
                          what = "a single number of at least 0")
  switch(sp$type,
         curve = plot_curve(sp, x, level, n_curves, col, xlab, ylab, main, ...),
         surface = plot_surface(sp, x, level, too_far, xlab, ylab, main, ...),
         factor_curves = plot_factor_curves(sp, level, col, xlab, ylab, main, ...),
         random_effect = plot_random_effect(sp, level, col, xlab, ylab, main, ...))
  invisible(sp)
}

plot_curve <- function(sp, x, level, n_curves, col, xlab, ylab, main, ...) {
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
}

# The median and the band's width side by side, each a raster with its
# contours and the observations on top; the colours of the median diverge
# around 0, where a centred smooth has no effect.
plot_surface <- function(sp, x, level, too_far, xlab, ylab, main, ...) {
  g <- sp$grid
  vars <- names(g)[1:2]
  a <- sort(unique(g[[1L]]))
  b <- sort(unique(g[[2L]]))
  data <- x$gam$model
  far <- if (too_far > 0) {
    mgcv::exclude.too.far(g[[1L]], g[[2L]], data[[vars[1L]]], data[[vars[2L]]], too_far)
  } else {
    rep(FALSE, nrow(g))
  }
  shown <- function(v) matrix(replace(v, far, NA), length(a), length(b))
  med <- shown(g$median)
  width <- shown(g$width)
  old <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 3, 1))
  on.exit(graphics::par(old))
  lim <- max(abs(med), na.rm = TRUE)
  panels <- list(
    list(z = med, zlim = c(-lim, lim), col = grDevices::hcl.colors(64, "Blue-Red 3"),
         title = paste("Median of", sp$label)),
    list(z = width, zlim = range(width, na.rm = TRUE),
         col = rev(grDevices::hcl.colors(64, "YlOrRd")),
         title = sprintf("Width of the %g%% band", 100 * level)))
  for (k in seq_along(panels)) {
    pn <- panels[[k]]
    graphics::image(a, b, pn$z, zlim = pn$zlim, col = pn$col,
                    xlab = if (is.null(xlab)) vars[1L] else xlab,
                    ylab = if (is.null(ylab)) vars[2L] else ylab,
                    main = if (is.null(main)) pn$title else main[min(k, length(main))], ...)
    graphics::contour(a, b, pn$z, add = TRUE, col = "grey20", labcex = 0.7)
    graphics::points(data[[vars[1L]]], data[[vars[2L]]], pch = 20, cex = 0.4,
                     col = grDevices::adjustcolor("black", 0.5))
  }
}

plot_factor_curves <- function(sp, level, col, xlab, ylab, main, ...) {
  g <- sp$grid
  v <- names(g)[1L]
  f <- names(g)[2L]
  levs <- levels(g[[f]])
  cols <- if (length(col) > 1L) rep_len(col, length(levs)) else {
    grDevices::hcl.colors(length(levs), "Dark 3")
  }
  graphics::plot(range(g[[v]]), range(g$lower, g$upper), type = "n",
                 xlab = if (is.null(xlab)) v else xlab,
                 ylab = if (is.null(ylab)) sp$label else ylab,
                 main = if (is.null(main)) {
                   sprintf("Posterior of %s: median and %g%% band per level of %s",
                           sp$label, 100 * level, f)
                 } else {
                   main
                 }, ...)
  for (k in seq_along(levs)) {
    r <- g[g[[f]] == levs[k], ]
    graphics::polygon(c(r[[v]], rev(r[[v]])), c(r$lower, rev(r$upper)),
                      col = grDevices::adjustcolor(cols[k], 0.15), border = NA)
    graphics::lines(r[[v]], r$median, col = cols[k], lwd = 2)
  }
  graphics::legend("topright", legend = levs, col = cols, lwd = 2, cex = 0.8,
                   bg = grDevices::adjustcolor("white", 0.8),
                   ncol = if (length(levs) > 8L) 2L else 1L)
}

plot_random_effect <- function(sp, level, col, xlab, ylab, main, ...) {
  g <- sp$grid[order(sp$grid$median), ]
  k <- nrow(g)
  at <- seq_len(k)
  old <- graphics::par(mar = c(4, max(4, min(12, 0.6 * max(nchar(g$level)) + 1)), 3, 1))
  on.exit(graphics::par(old))
  graphics::plot(g$median, at, xlim = range(g$lower, g$upper), ylim = c(0.5, k + 0.5),
                 yaxt = "n", pch = 19, col = col,
                 xlab = if (is.null(xlab)) "effect" else xlab,
                 ylab = if (is.null(ylab)) "" else ylab,
                 main = if (is.null(main)) {
                   sprintf("Posterior of %s: median and %g%% interval per level", sp$label,
                           100 * level)
                 } else {
                   main
                 }, ...)
  graphics::segments(g$lower, at, g$upper, at, col = col, lwd = 1.5)
  graphics::abline(v = 0, lty = 2, col = "grey40")
  graphics::axis(2, at = at, labels = g$level, las = 1, cex.axis = if (k > 30L) 0.6 else 0.8)
}

#' @rdname plot_smooth
#' @export
smooth_posterior <- function(x, term = 1L, n = NULL, level = 0.95) {
  if (!inherits(x, "morvane_mh") || is.null(x$gam)) {
    stop_arg("`x` must be a result of mh_gam(), not ", describe(x), ".")
  }
  if (!is.null(n)) n <- check_count(n, "n", 2L)
  level <- check_number(level, "level", 0, what = "a single probability between 0 and 1")
  if (level >= 1) stop_arg("`level` must be a single probability between 0 and 1, not ",
                           format(level), ".")
  sm <- find_smooth(x$gam, term)
  data <- x$gam$model
  v <- sm$term
  numeric_var <- vapply(v, function(nm) is.numeric(data[[nm]]), logical(1))
  type <- if (inherits(sm, "random.effect")) {
    "random_effect"
  } else if (inherits(sm, "fs.interaction")) {
    "factor_curves"
  } else if (length(v) == 1L && all(numeric_var)) {
    "curve"
  } else if (length(v) == 2L && all(numeric_var)) {
    "surface"
  } else {
    stop_arg("plot_smooth() draws smooths of one or two numeric variables, factor-smooth ",
             "interactions (bs = \"fs\") and random effects (bs = \"re\"); ", sm$label,
             " is a smooth of ", paste(v, collapse = ", "), " of class \"", class(sm)[1L],
             "\". predict(x, newdata, terms = \"", sm$label, "\") gives its draws at ",
             "any values.")
  }
  tail <- (1 - level) / 2
  B <- x$draws[, sm$first.para:sm$last.para, drop = FALSE]
  if (type == "random_effect") {
    f <- t(B)
    labels <- colnames(B)
    if (length(v) == 1L && is.factor(data[[v]]) && nlevels(data[[v]]) == ncol(B)) {
      labels <- levels(data[[v]])
    }
    out <- data.frame(level = labels, stringsAsFactors = FALSE)
  } else {
    if (is.null(n)) n <- if (type == "surface") 40L else 100L
    axis_of <- function(nm) {
      r <- range(data[[nm]])
      seq(r[1L], r[2L], length.out = n)
    }
    grid <- switch(type,
      curve = stats::setNames(data.frame(axis_of(v)), v),
      surface = stats::setNames(expand.grid(axis_of(v[1L]), axis_of(v[2L])), v),
      factor_curves = {
        fv <- sm$fterm
        num <- setdiff(v, fv)
        levs <- levels(data[[fv]])
        if (length(num) != 1L || !is.numeric(data[[num]])) {
          stop_arg("plot_smooth() draws factor-smooth interactions of one numeric ",
                   "variable; ", sm$label, " has ", paste(num, collapse = ", "), ".")
        }
        stats::setNames(data.frame(rep(axis_of(num), length(levs)),
                                   factor(rep(levs, each = n), levels = levs)), c(num, fv))
      })
    if (!identical(sm$by, "NA")) {
      grid[[sm$by]] <- if (!is.null(sm$by.level)) {
        factor(rep(sm$by.level, nrow(grid)), levels = levels(data[[sm$by]]))
      } else {
        1
      }
    }
    Xs <- mgcv::PredictMat(sm, grid)
    f <- Xs %*% t(B)
    out <- grid[intersect(c(v, if (type == "factor_curves") sm$fterm), names(grid))]
    out <- out[unique(names(out))]
  }
  q <- apply(f, 1L, stats::quantile, probs = c(0.5, tail, 1 - tail), names = FALSE)
  out$median <- q[1L, ]
  out$lower <- q[2L, ]
  out$upper <- q[3L, ]
  if (type == "surface") out$width <- out$upper - out$lower
  list(type = type, grid = out, draws = unname(f), label = sm$label)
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
