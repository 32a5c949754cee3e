# kfold() of an mh_glm() fit with its K refits in turn (cores = 1) and
# shared out over forked processes (cores = 2 and 4), in one run: the
# seconds of each and their ratio to the run in turn, and whether the
# estimates are the same.
#
#   Rscript bench/bench-kfold.R [K, default 8] [rows, default 5000]
#
# The machine may be shared: the ratios are of times taken one after the
# other in the same process, so a load that changes between them moves them.
args <- commandArgs(trailingOnly = TRUE)
K <- if (length(args) >= 1L) as.integer(args[[1]]) else 8L
n <- if (length(args) >= 2L) as.integer(args[[2]]) else 5000L
suppressPackageStartupMessages({
  library(morvane)
  requireNamespace("loo")
})
set.seed(1)
d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = factor(sample(letters[1:6], n, TRUE)))
d$y <- rpois(n, exp(0.2 + 0.4 * d$x1 - 0.3 * d$x2 + 0.2 * as.integer(d$g) / 6))
fit <- mh_glm(y ~ x1 + x2 + g, family = poisson(), data = d, seed = 2)
folds <- loo::kfold_split_random(K, n)
timed <- function(cores) {
  set.seed(3)
  s <- system.time(kf <- suppressWarnings(loo::kfold(fit, folds = folds, cores = cores)))
  list(seconds = s[["elapsed"]], kf = kf)
}
runs <- lapply(c(1L, 2L, 4L), timed)
base <- runs[[1L]]
cat("cores:", parallel::detectCores(), " K:", K, " rows:", n, " draws per refit:",
    nrow(fit$draws), "\n\n")
print(data.frame(cores = c(1L, 2L, 4L),
                 seconds = round(vapply(runs, `[[`, 0, "seconds"), 2),
                 speed_up = round(base$seconds / vapply(runs, `[[`, 0, "seconds"), 2),
                 same_estimates = vapply(runs, function(r) {
                   identical(r$kf$pointwise, base$kf$pointwise)
                 }, NA)), row.names = FALSE)
