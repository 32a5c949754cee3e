# Two random-effect fits at default settings (4 chains x 2,000 draws after
# 200 of burn-in, move = "auto") over 10 seeds each, and one of them under
# NUTS:
#
#   grouse   lme4's grouseticks, negative binomial,
#            TICKS ~ YEAR + s(HEIGHT, bs = "gp") + s(LOCATION, bs = "re")
#            (63 locations), gam(method = "REML"): the seeds whose draws
#            raise a mixing warning.
#   verbagg  lme4's VerbAgg, binomial, s(id, bs = "re") (316 subjects),
#            bam(discrete = TRUE): smallest bulk and tail ESS and the
#            seeds with a mixing warning.
#   stan     the same VerbAgg posterior at the fit's smoothing parameter,
#            under rstanarm::stan_glm() on mh_gam_inputs()'s model matrix
#            (4 chains x --stan-iter iterations, half warm-up), against one
#            mh_gam() run side by side: smallest bulk ESS per second of
#            wall time of the whole call, both on 4 cores.
#
#   R_LIBS=/tmp/lib Rscript bench/bench-dimension-targets.R [cases] [--seeds=10] [--stan-iter=500]
#
# ESS, R-hat and the warnings are the package's own: the diagnostics stored
# with each result and warn_poor_mixing(). Stan's draws go through the same
# compiled diagnostics.
suppressPackageStartupMessages({
  library(morvane)
  library(mgcv)
})
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub(".*=", "", hit[1L])) else default
}
n_seeds <- opt("seeds", 10)
stan_iter <- opt("stan-iter", 500)
cases <- grep("^--", args, value = TRUE, invert = TRUE)
if (!length(cases)) cases <- c("grouse", "verbagg", "stan")
cores <- 4L
cat(sprintf("cores: %d detected, chains on %d; load average %s\n", parallel::detectCores(),
            cores, paste(utils::tail(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], 3),
                         collapse = " ")))

# One mh_gam() run at default settings: its wall time, diagnostics and the
# warnings warn_poor_mixing() gives for it.
run_gam <- function(fit, seed) {
  set.seed(seed)
  t0 <- proc.time()[[3L]]
  res <- suppressWarnings(mh_gam(fit, cores = cores))
  seconds <- proc.time()[[3L]] - t0
  warns <- character()
  withCallingHandlers(warn_poor_mixing(res),
                      warning = function(w) {
                        warns <<- c(warns, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  d <- res$diagnostics
  list(seed = seed, move = res$settings$move, accept = mean(res$accept),
       bulk = min(d[, "ess_bulk"]), tail = min(d[, "ess_tail"]), rhat = max(d[, "rhat"]),
       seconds = seconds, warnings = warns, draws = res$draws)
}

seed_table <- function(label, fit) {
  cat(sprintf("\n%s: %d coefficients, %d rows\n", label, length(coef(fit)), nrow(fit$model)))
  cat("seed move  acc    min bulk  min tail  max R-hat  wall s  warning\n")
  rows <- lapply(seq_len(n_seeds), function(s) {
    r <- run_gam(fit, s)
    cat(sprintf("%4d %-5s %.3f %9.0f %9.0f %10.4f %7.1f  %s\n", s, r$move, r$accept, r$bulk,
                r$tail, r$rhat, r$seconds,
                if (length(r$warnings)) substr(paste(r$warnings, collapse = " | "), 1, 90)
                else "-"))
    r
  })
  bulk <- vapply(rows, `[[`, 0, "bulk")
  tail <- vapply(rows, `[[`, 0, "tail")
  warned <- vapply(rows, function(r) length(r$warnings) > 0L, TRUE)
  cat(sprintf(paste0("%s: no warning in %d of %d seeds; bulk and tail ESS both >= 400 in %d; ",
                     "smallest bulk %.0f, tail %.0f over the seeds\n"),
              label, sum(!warned), length(rows), sum(bulk >= 400 & tail >= 400), min(bulk),
              min(tail)))
  invisible(rows)
}

verbagg_fit <- function() {
  data("VerbAgg", package = "lme4")
  va <- VerbAgg
  va$y <- as.integer(va$r2 == "Y")
  bam(y ~ Anger + Gender + btype + situ + mode + s(id, bs = "re"), family = binomial,
      data = va, discrete = TRUE)
}

if ("grouse" %in% cases) {
  data("grouseticks", package = "lme4")
  fit <- gam(TICKS ~ YEAR + s(HEIGHT, bs = "gp") + s(LOCATION, bs = "re"), family = nb(),
             data = grouseticks, method = "REML")
  cat(sprintf("grouseticks: theta %.3f\n", fit$family$getTheta(TRUE)))
  seed_table("grouseticks", fit)
}

if ("verbagg" %in% cases) seed_table("verbagg", verbagg_fit())

if ("stan" %in% cases) {
  suppressPackageStartupMessages(library(rstanarm))
  fit <- verbagg_fit()
  inp <- mh_gam_inputs(fit)
  X <- as.matrix(inp$X)
  colnames(X) <- make.names(names(inp$mode), unique = TRUE)
  # The fixed-smoothing posterior: the penalty of the random effect is
  # diagonal, lambda on each level, which is a normal prior of sd
  # 1 / sqrt(lambda); the unpenalised coefficients get a normal prior of
  # sd 100 (on the logit scale, flat for these data).
  S <- as.matrix(inp$S)
  stopifnot(max(abs(S - diag(diag(S)))) == 0)
  scale <- ifelse(diag(S) > 0, 1 / sqrt(pmax(diag(S), .Machine$double.xmin)), 100)
  cat(sprintf("\nstan: %d coefficients, %d penalised (prior sd %.3f), the others sd 100\n",
              ncol(X), sum(diag(S) > 0), unique(round(scale[diag(S) > 0], 6))))
  m <- run_gam(fit, 1L)
  cat(sprintf("morvane: move %s, min bulk %.0f, tail %.0f, max R-hat %.4f, %.1f s, bulk/s %.2f\n",
              m$move, m$bulk, m$tail, m$rhat, m$seconds, m$bulk / m$seconds))
  dat <- data.frame(y = inp$y, X, check.names = FALSE)
  form <- stats::as.formula(paste("y ~ 0 +", paste(colnames(X), collapse = " + ")))
  t0 <- proc.time()[[3L]]
  sf <- suppressWarnings(stan_glm(form, family = binomial(), data = dat,
                                  prior = normal(0, scale, autoscale = FALSE),
                                  chains = 4L, cores = cores, iter = stan_iter, seed = 1L,
                                  refresh = 0))
  stan_seconds <- proc.time()[[3L]] - t0
  arr <- as.array(sf)[, , colnames(X), drop = FALSE] # iterations x chains x parameters
  k <- dim(arr)[2L]
  stacked <- do.call(rbind, lapply(seq_len(k), function(j) arr[, j, ]))
  sd <- morvane:::mixing_diagnostics_cpp(stacked, k, 1L)
  sbulk <- min(sd[, "ess_bulk"])
  cat(sprintf(paste0("stan_glm: 4 x %d iterations (%d kept per chain), min bulk %.0f, ",
                     "tail %.0f, max R-hat %.4f, %.1f s, bulk/s %.2f\n"),
              stan_iter, dim(arr)[1L], sbulk, min(sd[, "ess_tail"]), max(sd[, "rhat"]),
              stan_seconds, sbulk / stan_seconds))
  cat(sprintf("ratio of min bulk ESS per second, morvane / stan_glm: %.1f\n",
              (m$bulk / m$seconds) / (sbulk / stan_seconds)))
  # Same posterior: the means of the two samples in posterior sds.
  z <- (colMeans(m$draws) - colMeans(stacked)) / apply(stacked, 2, stats::sd)
  cat(sprintf("largest |mean difference| / stan sd over the coefficients: %.2f\n",
              max(abs(z))))
}
