# Post-processing of a fit: log_lik(), posterior_predict(), posterior_epred(),
# bayes_R2() and loo() on a 7,584-row binomial with 14 coefficients and
# 8,000 draws (lme4::VerbAgg), with the R heap's peak during each call.
#
#   Rscript bench/bench-postprocess.R [library of an earlier build]
#
# With a library path, the same calls run on the same draws in a second R
# process that loads morvane from there, and the table shows the ratios of
# the two builds' times. With rstanarm installed, stan_glm() fits the same
# model (4 chains of 1,000 draws, its defaults) and its methods are timed
# too, per draw. One run; the machine's core count is printed with it.
suppressPackageStartupMessages({
  library(morvane)
  library(rstantools)
})
if (!requireNamespace("lme4", quietly = TRUE) || !requireNamespace("loo", quietly = TRUE)) {
  stop("bench-postprocess.R needs the lme4 and loo packages.")
}
args <- commandArgs(trailingOnly = TRUE)
before_lib <- if (length(args)) args[1L] else NA_character_
options(morvane.warn_mixing = FALSE)

d <- lme4::VerbAgg
f <- r2 ~ btype * situ * mode + Anger + Gender
set.seed(1)
t_fit <- system.time(fit <- mh_glm(f, data = d, family = binomial, n_draws = 2000,
                                   chains = 4))[["elapsed"]]
cat(sprintf("mh_glm(): %d rows, %d coefficients, %d draws, %.2f s; %d cores\n",
            nrow(fit$model$X), ncol(fit$model$X), nrow(fit$draws), t_fit,
            parallel::detectCores()))

# Seconds and the peak of the R heap (MB above the start) of one call.
measure <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2L])
  t <- system.time(value <- eval(expr, env))[["elapsed"]]
  peak <- sum(gc()[, 6L]) - base
  rm(value)
  c(seconds = t, peak_mb = peak)
}

# loo() first: its peak is then not confused with what earlier calls left.
calls <- list(
  loo = quote(suppressWarnings(loo::loo(fit))),
  log_lik = quote(log_lik(fit)),
  posterior_predict = quote(posterior_predict(fit)),
  posterior_epred = quote(posterior_epred(fit)),
  bayes_R2 = quote(bayes_R2(fit))
)
run_calls <- function(fit, calls) {
  t(vapply(calls, function(cl) {
    set.seed(2)
    eval(bquote(measure(.(cl))))
  }, numeric(2)))
}
now <- run_calls(fit, calls)

table <- data.frame(method = names(calls), seconds = now[, "seconds"],
                    peak_mb = round(now[, "peak_mb"]), row.names = NULL)

if (!is.na(before_lib)) {
  # The earlier build, on the same fit object.
  path <- tempfile(fileext = ".rds")
  saveRDS(list(fit = fit, calls = calls, measure = measure, run_calls = run_calls), path)
  out <- tempfile(fileext = ".rds")
  code <- sprintf(paste0(
    "suppressPackageStartupMessages({library(morvane, lib.loc = '%s'); library(rstantools)});",
    "options(morvane.warn_mixing = FALSE); e <- readRDS('%s');",
    "measure <- e$measure; environment(measure) <- globalenv();",
    "run_calls <- e$run_calls; environment(run_calls) <- globalenv();",
    "fit <- e$fit; saveRDS(run_calls(fit, e$calls), '%s')"), before_lib, path, out)
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)))
  before <- readRDS(out)
  table$before_seconds <- before[, "seconds"]
  table$before_peak_mb <- round(before[, "peak_mb"])
  table$speedup <- round(table$before_seconds / table$seconds, 1)
}

if (requireNamespace("rstanarm", quietly = TRUE)) {
  suppressPackageStartupMessages(requireNamespace("rstanarm"))
  t_stan <- system.time(st <- suppressWarnings(rstanarm::stan_glm(
    f, data = d, family = binomial(), refresh = 0, seed = 1)))[["elapsed"]]
  S_stan <- nrow(as.matrix(st))
  cat(sprintf("stan_glm(): %d draws, %.1f s\n", S_stan, t_stan))
  stan_calls <- list(
    loo = quote(suppressWarnings(rstanarm::loo(st))),
    log_lik = quote(rstanarm::log_lik(st)),
    posterior_predict = quote(rstanarm::posterior_predict(st)),
    posterior_epred = quote(rstanarm::posterior_epred(st)),
    bayes_R2 = quote(rstanarm::bayes_R2(st))
  )
  stan <- t(vapply(stan_calls, function(cl) {
    set.seed(2)
    eval(bquote(measure(.(cl))))
  }, numeric(2)))
  table$rstanarm_seconds <- stan[, "seconds"]
  table$rstanarm_peak_mb <- round(stan[, "peak_mb"])
  # Time per draw, rstanarm's over this package's: above 1 is faster here.
  table$per_draw_vs_rstanarm <- round((stan[, "seconds"] / S_stan) /
                                        (now[, "seconds"] / nrow(fit$draws)), 1)
}
print(table, row.names = FALSE)
