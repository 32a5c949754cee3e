# mh_gam(smoothing = "sampled"): the moves of the joint chain compared on
# the same fits, 4 chains each, in one process: minimum bulk ESS per second
# over every log smoothing parameter and over the linear predictor at 20
# rows, against smoothing = "fixed" for scale.
#
#   Rscript bench/bench-smoothing.R [--quick]
#
# The moves: "indep" the joint independence proposal alone, "indep+rho" with
# the walk of rho given the coefficients (no pass over the data),
# "indep+walk" with the walk of (rho, log phi) that draws the coefficients
# anew (mh_gam()'s default, rw_scale = "auto"), and "all" with both walks.
# Times are process CPU seconds (user +
# system) of the sampling call, set-up and pilot included, the chains run
# one after another; ESS comes from posterior::ess_bulk.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
n_draws <- if (quick) 1000L else 4000L
suppressPackageStartupMessages({
  library(morvane)
  library(mgcv)
})
if (!requireNamespace("posterior", quietly = TRUE)) stop("bench-smoothing.R needs posterior.")

set.seed(20)
n <- 1000
d <- data.frame(x0 = runif(n), x1 = runif(n), x2 = runif(n),
                f = factor(sample(letters[1:8], n, replace = TRUE)))
d$eta <- 0.5 * sin(2 * pi * d$x0) + 0.4 * d$x1 * d$x2 + c(0, 0.3, -0.2, 0.4)[as.integer(d$f) %% 4 + 1]
d$yg <- d$eta + rnorm(n, sd = 0.5)
d$yp <- rpois(n, exp(d$eta))
fits <- list(
  gaussian_null = gam(yg ~ s(x0) + s(x1) + s(x2), data = d, method = "REML"),
  gaussian_fs = gam(yg ~ s(x0, f, bs = "fs", k = 5), data = d, method = "REML"),
  poisson_te = gam(yp ~ s(x0) + te(x1, x2, k = c(4, 4)) + s(f, bs = "re"), family = poisson,
                   data = d, method = "REML")
)
rows <- round(seq(1, n, length.out = 20))

min_ess <- function(r, fit) {
  k <- r$settings$chains
  per <- nrow(r$draws) / k
  arr <- function(m) array(m, c(per, k, ncol(m)))
  rho <- arr(r$draws[, r$sp_names, drop = FALSE])
  X <- predict(fit, type = "lpmatrix")[rows, ]
  eta <- arr(r$draws[, names(coef(fit))] %*% t(X))
  ess <- function(a) min(apply(a, 3, posterior::ess_bulk))
  c(rho = if (length(r$sp_names)) ess(rho) else NA, eta = ess(eta))
}

# 0: the move off; 1: on at its default scale.
configs <- list(indep = c(walk = 0, rho = 0), "indep+rho" = c(walk = 0, rho = 1),
                "indep+walk" = c(walk = 1, rho = 0), all = c(walk = 1, rho = 1))
cpu <- function() sum(proc.time()[1:2])

cat(sprintf("cores on this machine: %d (chains run one after another)\n",
            parallel::detectCores()))
out <- list()
for (nm in names(fits)) {
  fit <- fits[[nm]]
  set.seed(1)
  t0 <- cpu()
  fx <- suppressWarnings(mh_gam(fit, n_draws = n_draws, chains = 4, progress = FALSE))
  tf <- cpu() - t0
  ef <- min_ess(fx, fit)
  out[[length(out) + 1L]] <- data.frame(model = nm, moves = "fixed", seconds = tf,
                                        ess_rho = NA, ess_eta = ef[["eta"]],
                                        rho_per_s = NA, eta_per_s = ef[["eta"]] / tf)
  for (cf in names(configs)) {
    c0 <- configs[[cf]]
    old <- options(morvane.smoothing_rho_walk = c0[["rho"]])
    set.seed(1)
    t0 <- cpu()
    r <- suppressWarnings(mh_gam(fit, smoothing = "sampled", n_draws = n_draws, chains = 4,
                                 progress = FALSE,
                                 rw_scale = if (c0[["walk"]] == 1) "auto" else 0))
    ts <- cpu() - t0
    options(old)
    e <- min_ess(r, fit)
    out[[length(out) + 1L]] <- data.frame(model = nm, moves = cf, seconds = ts,
                                          ess_rho = e[["rho"]], ess_eta = e[["eta"]],
                                          rho_per_s = e[["rho"]] / ts,
                                          eta_per_s = e[["eta"]] / ts)
  }
}
tab <- do.call(rbind, out)
tab$min_per_s <- pmin(tab$rho_per_s, tab$eta_per_s, na.rm = TRUE)
print(format(tab, digits = 3), row.names = FALSE)
