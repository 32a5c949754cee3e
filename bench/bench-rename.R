# The calls of rename_cases() (tests/testthat/helper-rename-cases.R),
# stan_glm() calls on real data sets, each run as written and
# again with its name changed to mh_glm() and nothing else: the prior
# constructors and the family functions are looked up among the exports of
# rstanarm, then of morvane, so a name rstanarm has and this package lacks
# fails here as it would for a user. For each call: the largest |z| of the
# difference of the posterior means (by both Monte Carlo errors), the range
# of the ratios of the posterior sds (mh_glm's over stan_glm's), and
# whether every parameter of stan_glm's was found among mh_glm's.
#
#   Rscript bench/bench-rename.R [iter per chain, default 2000] [case regex] [seed, default 1]
#
# Needs rstanarm (it is skipped without it), MASS and lme4. The machine may
# be shared: the seconds include waits; the agreement columns do not
# depend on them.
args <- commandArgs(trailingOnly = TRUE)
iter <- if (length(args) >= 1L) as.integer(args[[1]]) else 2000L
only <- if (length(args) >= 2L) args[[2]] else "."
seed <- if (length(args) >= 3L) as.integer(args[[3]]) else 1L
if (!requireNamespace("rstanarm", quietly = TRUE)) {
  cat("rstanarm is not installed: skipped.\n")
  quit(save = "no")
}
suppressPackageStartupMessages(requireNamespace("morvane"))

root <- if (file.exists("tests/testthat/helper-rename-cases.R")) "." else ".."
sys.source(file.path(root, "tests/testthat/helper-rename-cases.R"), envir = environment())

moments <- function(arr) {
  d <- posterior::as_draws_array(arr)
  s <- posterior::summarise_draws(d, mean = mean, sd = stats::sd,
                                  mcse_mean = posterior::mcse_mean)
  m <- as.matrix(s[, -1])
  rownames(m) <- s$variable
  m
}

mh_array <- function(fit) {
  k <- fit$settings$chains
  arr <- array(NA_real_, c(fit$settings$n_draws, k, ncol(fit$draws)),
               dimnames = list(NULL, NULL, colnames(fit$draws)))
  for (j in seq_len(k)) arr[, j, ] <- fit$draws[fit$chain == j, , drop = FALSE]
  arr
}

run_case <- function(call) {
  call$chains <- 4L
  call$iter <- iter
  call$seed <- seed
  call$refresh <- 0L
  st_time <- system.time(st <- suppressWarnings(eval(call, exports_env("rstanarm"))))
  renamed <- call
  renamed[[1L]] <- quote(mh_glm)
  mh_time <- system.time(mh <- tryCatch(suppressWarnings(eval(renamed, exports_env("morvane"))),
                                        error = function(e) e))
  if (inherits(mh, "error")) {
    return(data.frame(pars = NA, found = NA, max_abs_z = NA, sd_ratio_min = NA,
                      sd_ratio_max = NA, stan_s = NA, mh_s = NA,
                      error = conditionMessage(mh)))
  }
  a <- moments(as.array(st))
  b <- moments(mh_array(mh))
  a <- a[rownames(a) != "mean_PPD", , drop = FALSE]
  common <- intersect(rownames(a), rownames(b))
  z <- (a[common, "mean"] - b[common, "mean"]) /
    sqrt(a[common, "mcse_mean"]^2 + b[common, "mcse_mean"]^2)
  sd_ratio <- b[common, "sd"] / a[common, "sd"]
  data.frame(pars = nrow(a), found = length(common), max_abs_z = round(max(abs(z)), 2),
             sd_ratio_min = round(min(sd_ratio), 3), sd_ratio_max = round(max(sd_ratio), 3),
             stan_s = round(st_time[["elapsed"]], 2), mh_s = round(mh_time[["elapsed"]], 2),
             error = "")
}

options(width = 150)
cat("cores:", parallel::detectCores(), " iter per chain:", iter, " chains: 4  seed:", seed,
    " rstanarm",
    format(utils::packageVersion("rstanarm")), "\n\n")
cases <- rename_cases()
cases <- cases[grepl(only, names(cases))]
rows <- lapply(names(cases), function(nm) {
  row <- cbind(case = nm, run_case(cases[[nm]]))
  print(row, row.names = FALSE)
  row
})
tab <- do.call(rbind, rows)
tab$ok <- with(tab, !is.na(max_abs_z) & found == pars & max_abs_z < 4 &
                 sd_ratio_min > 0.9 & sd_ratio_max < 1.1)
cat("\n")
print(tab, row.names = FALSE)
