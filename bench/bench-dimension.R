# Mixing as the number of coefficients grows: the t proposal and the
# Hamiltonian move on an exactly normal posterior with 500 and 1,000
# coefficients, on a poisson model with a 1,000-level random intercept and
# on VerbAgg's binomial random intercept, and the move the pilot picks
# there and on the small models, 4 chains x 2,000 draws each, default
# settings otherwise. Reports acceptance, the smallest bulk and tail
# effective sample size per draw, the largest R-hat (the package's own
# compiled diagnostics, as stored with the result) and effective draws
# per second of wall time.
#
#   R_LIBS=/tmp/lib Rscript bench/bench-dimension.R [cases]
#
# cases: any of normal500, normal1000, re1000, verbagg, small (default:
# all). The chains run on 4 cores; wall times depend on the machine's
# load, the ratios between the moves of one run much less.
suppressPackageStartupMessages(library(morvane))
args <- commandArgs(trailingOnly = TRUE)
cases <- if (length(args)) args else c("normal500", "normal1000", "re1000", "verbagg", "small")
cores <- 4L
cat(sprintf("cores: %d of %d; chains on %d\n", cores, parallel::detectCores(), cores))

report <- function(label, move, fit, seconds) {
  d <- fit$diagnostics
  draws <- nrow(fit$draws)
  bulk <- min(d[, "ess_bulk"])
  tn <- fit$tuning
  cat(sprintf(paste0("%-12s %-5s chose %-4s acc %.3f  bulk/draw %.3f  tail/draw %.3f  ",
                     "max R-hat %.3f  bulk/s %.1f  (%.2f s)%s\n"),
              label, move, fit$settings$move, mean(fit$accept), bulk / draws,
              min(d[, "ess_tail"]) / draws, max(d[, "rhat"]), bulk / seconds, seconds,
              paste0(if (!is.null(tn$ess)) sprintf("  pilot t efficiency %.3f", tn$ess),
                     if (identical(tn$move, "hmc")) {
                       sprintf("  steps %d x %.3f", tn$steps, tn$step)
                     })))
}

timed <- function(expr) {
  t0 <- proc.time()[[3L]]
  fit <- suppressWarnings(expr)
  list(fit = fit, seconds = proc.time()[[3L]] - t0)
}

normal_case <- function(p) {
  set.seed(10 + p)
  n <- 2L * p
  X <- matrix(rnorm(n * p), n)
  y <- drop(X %*% rnorm(p, 0, 0.1)) + rnorm(n)
  for (move in c("auto", "t", "hmc")) {
    set.seed(1)
    r <- timed(mh_sample(X, y, "gaussian", scale = 1, cores = cores, move = move))
    report(sprintf("normal p=%d", p), move, r$fit, r$seconds)
  }
}

if ("normal500" %in% cases) normal_case(500L)
if ("normal1000" %in% cases) normal_case(1000L)

if ("re1000" %in% cases) {
  set.seed(31)
  levels <- 1000L
  g <- factor(rep(seq_len(levels), each = 10L))
  n <- length(g)
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  y <- rpois(n, exp(0.2 + 0.3 * x1 - 0.2 * x2 + rnorm(levels, 0, 0.5)[g]))
  # The REML fit takes minutes; MORVANE_BENCH_CACHE names a directory that
  # keeps it between runs.
  cache <- Sys.getenv("MORVANE_BENCH_CACHE")
  file <- if (nzchar(cache)) file.path(cache, "re1000-gam.rds")
  if (!is.null(file) && file.exists(file)) {
    fit <- readRDS(file)
  } else {
    t0 <- proc.time()[[3L]]
    fit <- mgcv::gam(y ~ x1 + x2 + s(g, bs = "re"), family = poisson, method = "REML")
    cat(sprintf("gam(method = \"REML\") fit: %.0f s\n", proc.time()[[3L]] - t0))
    if (!is.null(file)) saveRDS(fit, file)
  }
  for (move in c("auto", "t", "hmc")) {
    set.seed(2)
    r <- timed(mh_gam(fit, cores = cores, move = move))
    report("re 1000", move, r$fit, r$seconds)
  }
}

if ("verbagg" %in% cases) {
  # lme4's VerbAgg: a binomial response with a random intercept for each
  # of 316 subjects, fitted by bam(discrete = TRUE).
  data("VerbAgg", package = "lme4")
  va <- VerbAgg
  va$y <- as.integer(va$r2 == "Y")
  fit <- mgcv::bam(y ~ Anger + Gender + btype + situ + mode + s(id, bs = "re"),
                   family = binomial, data = va, discrete = TRUE)
  cat(sprintf("verbagg: %d coefficients\n", length(stats::coef(fit))))
  for (move in c("auto", "t", "hmc")) {
    set.seed(5)
    r <- timed(mh_gam(fit, cores = cores, move = move))
    report("verbagg", move, r$fit, r$seconds)
  }
}

if ("small" %in% cases) {
  # The small models of bench/: the pilot keeps the t, so the run is the
  # one that move = "t" makes (the same draws), and it costs no more. Each
  # is timed 5 times, auto and t alternating, and the median taken; the
  # Hamiltonian move once, for its mixing.
  set.seed(3)
  n <- 500L
  X <- cbind(1, matrix(rnorm(n * 19L), n))
  y <- rpois(n, exp(drop(X %*% c(0.5, rnorm(19L, 0, 0.1)))))
  wb <- stats::model.matrix(~ wool * tension, warpbreaks)
  bw <- MASS::birthwt
  bx <- stats::model.matrix(~ age + lwt + factor(race) + smoke + ptl + ht + ui, bw)
  for (case in list(list("warpbreaks", wb, warpbreaks$breaks, "poisson"),
                    list("birthwt", bx, bw$low, "binomial"),
                    list("poisson p=20", X, y, "poisson"))) {
    run <- function(move) {
      set.seed(4)
      timed(mh_sample(case[[2]], case[[3]], case[[4]], move = move))
    }
    secs <- list(auto = numeric(), t = numeric())
    for (rep in 1:5) {
      for (move in c("auto", "t")) {
        r <- run(move)
        secs[[move]] <- c(secs[[move]], r$seconds)
        if (move == "auto") auto_fit <- r$fit else t_fit <- r$fit
      }
    }
    report(case[[1]], "auto", auto_fit, stats::median(secs$auto))
    cat(sprintf("%-12s auto / t: median time ratio %.3f, same draws %s\n", case[[1]],
                stats::median(secs$auto) / stats::median(secs$t),
                identical(auto_fit$draws, t_fit$draws)))
    r <- run("hmc")
    report(case[[1]], "hmc", r$fit, r$seconds)
  }
}
