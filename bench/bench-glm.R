# End-to-end effective draws per second of mh_glm() against rstanarm's
# stan_glm(), 4 chains each, on the data sets of the comparison tests, in
# one run: for each, the smallest bulk effective sample size over the
# parameters (auxiliary included) divided by the elapsed time of the whole
# call (model frame, mode search, sampling, result), and their ratio.
#
#   Rscript bench/bench-glm.R [n_draws per chain of mh_glm, default 5000]
#   Rscript bench/bench-glm.R --large [cores, default 4]
#
# --large runs instead one 50,000-row logistic regression with 9
# coefficients, the same call of each (defaults, 4 chains) with the same
# `cores` for both, and mh_glm() once more with one core and `cores`
# threads per chain, and mh_sample() on the same posterior.
#   Rscript bench/bench-glm.R --cores [--reps=N] [n_draws]
#
# --cores times mh_glm() alone with cores = 4 against cores = 1 on the
# same cases (elapsed seconds of the whole call, median of --reps, 5 by
# default, in alternating order) and checks that both give the same draws.
# Whether a run forks is the rule of fork_worth_seconds() (R/run.R).
#
# The machine may be shared: elapsed times then include waits, which hurt
# the longer stan_glm runs no less than the shorter mh_glm ones. Each call
# is timed once, after a warm-up call of each function.
args <- commandArgs(trailingOnly = TRUE)
cores_mode <- "--cores" %in% args
suppressPackageStartupMessages({
  library(morvane)
  library(rstanarm)  # its families name the stan_glm() side of each case
})
options(width = 150)
large <- "--large" %in% args
numeric_args <- grep("^[0-9]+$", args, value = TRUE)
n_draws <- if (length(numeric_args) && !large) as.integer(numeric_args[[1]]) else 5000L
large_cores <- if (length(numeric_args) && large) as.integer(numeric_args[[1]]) else 4L
reps_hit <- grep("^--reps=", args, value = TRUE)
reps <- if (length(reps_hit)) as.integer(sub("^--reps=", "", reps_hit[[1]])) else 5L

min_ess <- function(arr) {
  min(apply(arr, 3, function(a) posterior::ess_bulk(a)))
}
mh_array <- function(fit) {
  k <- fit$settings$chains
  arr <- array(NA_real_, c(fit$settings$n_draws, k, ncol(fit$draws)))
  for (j in seq_len(k)) arr[, j, ] <- fit$draws[fit$chain == j, , drop = FALSE]
  arr
}

flat <- list(prior = NULL, prior_intercept = NULL, prior_aux = NULL)
cases <- list(
  warpbreaks_flat = list(breaks ~ wool * tension, warpbreaks, "poisson", poisson(), flat),
  mtcars_gaussian = list(mpg ~ wt + factor(cyl), mtcars, "gaussian", gaussian(), list()),
  trees_gamma = list(Volume ~ log(Girth) + log(Height), trees, Gamma(link = "log"),
                     Gamma(link = "log"), list()),
  quine_nb = list(Days ~ Sex + Age + Eth + Lrn, MASS::quine, "nb", neg_binomial_2(), list()),
  esoph_binomial = list(cbind(ncases, ncontrols) ~ agegp + alcgp, esoph, "binomial",
                        binomial(), list()),
  insurance_poisson = list(Claims ~ District + Group + Age + offset(log(Holders)),
                           MASS::Insurance, "poisson", poisson(), list())
)

# Elapsed and CPU seconds (user + system of this process: stan_glm runs its
# chains here too with cores = 1). On a loaded machine the CPU time is the
# steadier measure.
time_it <- function(expr) {
  # A collection first, so that neither call pays for the other's garbage.
  gc(verbose = FALSE)
  t0 <- proc.time()
  value <- suppressWarnings(expr)
  t <- proc.time() - t0
  list(value = value, seconds = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

if (large) {
  set.seed(7)
  n <- 50000
  d <- data.frame(matrix(rnorm(n * 8), n))
  eta <- drop(as.matrix(d) %*% seq(-0.4, 0.4, length.out = 8)) - 0.5
  d$y <- rbinom(n, 1, plogis(eta))
  f <- y ~ .
  invisible(suppressWarnings(stan_glm(f, data = d[1:500, ], family = binomial(), refresh = 0,
                                      chains = 1, iter = 200)))
  invisible(suppressWarnings(mh_glm(f, data = d[1:500, ], family = binomial(), chains = 1,
                                    n_draws = 100)))
  st <- time_it(stan_glm(f, data = d, family = binomial(), chains = 4, cores = large_cores,
                         refresh = 0, seed = 1))
  set.seed(1)
  mh <- time_it(mh_glm(f, data = d, family = binomial(), chains = 4, cores = large_cores))
  set.seed(1)
  mh_threads <- time_it(mh_glm(f, data = d, family = binomial(), chains = 4, cores = 1,
                               threads = large_cores))
  # mh_sample() on the same posterior: the default priors of mh_glm()
  # (rstanarm's) are normal, centred at 0 here, so they are the penalty S
  # of mh_sample() with the scale 1 of the binomial.
  X <- mh$value$model$X
  pr <- morvane:::resolve_priors(X, d$y, "binomial", "none",
                                 morvane:::default_prior_coef(binomial()),
                                 morvane:::default_prior_intercept(binomial()),
                                 exponential(autoscale = TRUE), FALSE)
  stopifnot(all(pr$location == 0))
  set.seed(1)
  ms <- time_it(mh_sample(X, d$y, "binomial", S = pr$precision, chains = 4,
                          cores = large_cores))
  e_st <- min_ess(as.array(st$value))
  row <- function(name, r) {
    e <- min_ess(mh_array(r$value))
    data.frame(call = name, ess = round(e), seconds = signif(r$seconds, 3),
               cpu = signif(r$cpu, 3), ess_per_s = signif(e / r$seconds, 3),
               ratio_to_stan = signif((e / r$seconds) / (e_st / st$seconds), 3))
  }
  tab <- rbind(data.frame(call = "stan_glm", ess = round(e_st), seconds = signif(st$seconds, 3),
                          cpu = signif(st$cpu, 3), ess_per_s = signif(e_st / st$seconds, 3),
                          ratio_to_stan = 1),
               row(sprintf("mh_glm cores = %d", large_cores), mh),
               row(sprintf("mh_glm cores = 1, threads = %d", large_cores), mh_threads),
               row(sprintf("mh_sample cores = %d", large_cores), ms))
  cat(sprintf(paste0("50,000-row logistic regression, 9 coefficients, 4 chains; %d cores for ",
                     "both (%d on the machine); CPU seconds of this process only\n"),
              large_cores, parallel::detectCores()))
  print(tab, row.names = FALSE)
  quit(save = "no")
}

if (cores_mode) {
  cat(sprintf("mh_glm(), 4 chains of %d draws: cores = 4 against cores = 1 (%d cores here, load %s)\n",
              n_draws, parallel::detectCores(),
              paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))
  invisible(mh_glm(mpg ~ wt, data = mtcars, n_draws = 100, chains = 1))
  run <- function(cs, cores) {
    set.seed(1)
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(do.call(mh_glm, c(list(cs[[1]], data = cs[[2]], family = cs[[3]],
                                                   chains = 4, n_draws = n_draws, cores = cores),
                                              cs[[5]])))
    list(seconds = proc.time()[["elapsed"]] - t0, draws = fit$draws)
  }
  rows <- lapply(names(cases), function(nm) {
    cs <- cases[[nm]]
    t <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("c1", "c4")))
    same <- TRUE
    for (r in seq_len(reps)) {
      order <- if (r %% 2) c(1, 4) else c(4, 1)
      got <- lapply(order, function(k) run(cs, k))
      names(got) <- paste0("c", order)
      t[r, "c1"] <- got$c1$seconds
      t[r, "c4"] <- got$c4$seconds
      same <- same && identical(got$c1$draws, got$c4$draws)
    }
    data.frame(model = nm, cores1_s = median(t[, "c1"]), cores4_s = median(t[, "c4"]),
               speedup = median(t[, "c1"] / t[, "c4"]), same_draws = same)
  })
  tab <- do.call(rbind, rows)
  num <- vapply(tab, is.double, logical(1))
  tab[num] <- lapply(tab[num], signif, 3)
  print(tab, row.names = FALSE)
  cat("speedup = elapsed s with cores = 1 / with cores = 4, median of the per-rep ratios;",
      "target: >= 1 for every model\n")
  quit(save = "no")
}

# Warm-up: loading and first-call costs of either package.
invisible(suppressWarnings(stan_glm(mpg ~ wt, data = mtcars, refresh = 0, chains = 1,
                                    iter = 200)))
invisible(suppressWarnings(mh_glm(mpg ~ wt, data = mtcars, n_draws = 100, chains = 1)))

rows <- lapply(names(cases), function(nm) {
  cs <- cases[[nm]]
  st <- time_it(do.call(stan_glm, c(list(cs[[1]], data = cs[[2]], family = cs[[4]],
                                         chains = 4, refresh = 0, seed = 1), cs[[5]])))
  set.seed(1)
  mh <- time_it(do.call(mh_glm, c(list(cs[[1]], data = cs[[2]], family = cs[[3]],
                                       chains = 4, n_draws = n_draws), cs[[5]])))
  # The same call without the convergence checks that every run makes
  # (R-hat, bulk and tail ESS of each parameter): the same draws, and the
  # time of everything else.
  set.seed(1)
  bare <- withr::with_options(list(morvane.warn_mixing = FALSE),
    time_it(do.call(mh_glm, c(list(cs[[1]], data = cs[[2]], family = cs[[3]], chains = 4,
                                   n_draws = n_draws), cs[[5]]))))
  e_st <- min_ess(as.array(st$value))
  e_mh <- min_ess(mh_array(mh$value))
  data.frame(model = nm, stan_ess = round(e_st), stan_s = st$seconds, stan_cpu = st$cpu,
             mh_ess = round(e_mh), mh_s = mh$seconds, mh_cpu = mh$cpu,
             ratio = (e_mh / mh$seconds) / (e_st / st$seconds),
             ratio_cpu = (e_mh / mh$cpu) / (e_st / st$cpu),
             unchecked_cpu = bare$cpu,
             ratio_cpu_unchecked = (e_mh / bare$cpu) / (e_st / st$cpu))
})
tab <- do.call(rbind, rows)
num <- vapply(tab, is.double, logical(1))
tab[num] <- lapply(tab[num], signif, 3)
cat(sprintf("mh_glm: %d draws per chain, 4 chains; stan_glm: its defaults (1000 + 1000), 4 chains\n",
            n_draws))
print(tab, row.names = FALSE)
cat("ratio = (min bulk ESS / elapsed s of mh_glm) / (the same of stan_glm);",
    "ratio_cpu the same per CPU second;\nunchecked_cpu: CPU seconds of the same mh_glm()",
    "call without its convergence checks (options(morvane.warn_mixing = FALSE))\n")
