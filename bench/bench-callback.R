# The callback sampler (log-likelihood as an R function) against MCMCpack's
# MCMCmetrop1R and the mcmc package's metrop on one ridge-penalised logistic
# regression: time per iteration and effective sample size per second, side
# by side in one process.
#
#   Rscript bench/bench-callback.R [--quick] [--reps=N] [--draws=N]
#
# Needs the packages MCMCpack, mcmc and coda. Times are process CPU seconds
# (user + system) of the sampling call alone; each rep runs every sampler once,
# in rotating order, and the table shows medians over the reps.
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[[1]])) else default
}
quick <- "--quick" %in% args
reps <- arg_value("reps", if (quick) 2 else 5)
draws <- as.integer(arg_value("draws", if (quick) 5000 else 20000))

needed <- c("MCMCpack", "mcmc", "coda")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  stop("bench-callback.R needs the R packages ", paste(missing, collapse = ", "), ". Install ",
       "them with install.packages(c(", paste0('"', missing, '"', collapse = ", "),
       ")) or, on Debian, apt-get install ", paste0("r-cran-", tolower(missing), collapse = " "),
       ".", call. = FALSE)
}
suppressPackageStartupMessages({
  library(morvane)
  library(coda)
})

cpu_seconds <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}

# Ridge-penalised logistic regression: lp(beta) = loglik(beta) - lambda |beta|^2 / 2.
set.seed(20)
n <- 500
p <- 10
lambda <- 1
X <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
beta_true <- c(-0.5, rnorm(p - 1, sd = 0.7))
y <- rbinom(n, 1, plogis(drop(X %*% beta_true)))
S <- diag(lambda, p)

loglik <- function(beta) {
  e <- drop(X %*% beta)
  sum(y * e - (pmax(e, 0) + log1p(exp(-abs(e)))))
}
log_post <- function(beta) loglik(beta) - lambda * sum(beta * beta) / 2

# Mode and inverse Hessian by Newton's method; every sampler gets the same.
beta_mode <- numeric(p)
for (step in 1:50) {
  mu <- plogis(drop(X %*% beta_mode))
  H <- crossprod(X, X * (mu * (1 - mu))) + S
  delta <- drop(solve(H, crossprod(X, y - mu) - S %*% beta_mode))
  beta_mode <- beta_mode + delta
  if (max(abs(delta)) < 1e-12) break
}
mu <- plogis(drop(X %*% beta_mode))
V <- solve(crossprod(X, X * (mu * (1 - mu))) + S)
R <- chol(V)
rw <- 2.38^2 / p  # the usual random-walk scaling of V for a near-Gaussian target

# Each runner takes the log-likelihood (morvane adds the ridge penalty itself)
# and the full log posterior (for the other two), and returns the n_draws x p
# draws with the acceptance rates; every chain starts at the mode, with no
# burn-in. MCMCmetrop1R prints its acceptance rate, which is captured.
samplers <- list(
  "morvane t only" = list(calls = 1, run = function(seed, ll, lp) {
    set.seed(seed)
    out <- morvane:::sampling_mh_family_cpp(S, beta_mode, R, beta_mode, 1, draws, 0L, 1L, 5,
                                            0, ll)
    list(bs = out$bs, t_accept = out$accept, rw_accept = NA)
  }),
  "morvane t + walk" = list(calls = 2, run = function(seed, ll, lp) {
    set.seed(seed)
    out <- morvane:::sampling_mh_family_cpp(S, beta_mode, R, beta_mode, 1, draws, 0L, 1L, 5,
                                            rw, ll)
    list(bs = out$bs, t_accept = out$accept, rw_accept = out$rw.accept)
  }),
  "MCMCpack MCMCmetrop1R" = list(calls = 1, run = function(seed, ll, lp) {
    utils::capture.output(
      out <- MCMCpack::MCMCmetrop1R(lp, beta_mode, burnin = 0, mcmc = draws, thin = 1,
                                    tune = sqrt(rw), V = V, verbose = 0, seed = seed,
                                    logfun = TRUE))
    bs <- matrix(unclass(out), ncol = p)
    list(bs = bs, t_accept = NA, rw_accept = mean(rowSums(abs(diff(bs))) > 0))
  }),
  "mcmc metrop" = list(calls = 1, run = function(seed, ll, lp) {
    set.seed(seed)
    out <- mcmc::metrop(lp, beta_mode, nbatch = draws, scale = sqrt(rw) * t(R))
    list(bs = out$batch, t_accept = NA, rw_accept = out$accept)
  })
)

# The R functions alone, once per iteration: the floor for all four.
floor_time <- function() {
  b <- beta_mode
  t0 <- cpu_seconds()
  for (i in seq_len(draws)) loglik(b)
  (cpu_seconds() - t0) / draws
}

# Let R's byte-code compiler see the functions before anything is timed: its
# first compilation loads the compiler and would land on one sampler's clock.
for (i in 1:5) {
  loglik(beta_mode)
  log_post(beta_mode)
}

results <- list()
means <- list()
floors <- numeric(reps)
for (r in seq_len(reps)) {
  order <- c(names(samplers), "floor")
  order <- order[(seq_along(order) + r - 2) %% length(order) + 1]
  for (name in order) {
    if (name == "floor") {
      floors[r] <- floor_time()
      next
    }
    gc(FALSE)
    t0 <- cpu_seconds()
    out <- samplers[[name]]$run(1000 + r, loglik, log_post)
    elapsed <- cpu_seconds() - t0
    ess <- coda::effectiveSize(coda::mcmc(out$bs))
    results[[length(results) + 1]] <- data.frame(
      sampler = name, rep = r, seconds = elapsed, t_accept = out$t_accept,
      rw_accept = out$rw_accept,
      ess_min = min(ess), ess_median = median(ess),
      mean_error = NA_real_)
    means[[length(results)]] <- colMeans(out$bs)
  }
}
res <- do.call(rbind, results)
# Agreement on the posterior: each run's means against the mean of all runs,
# in posterior standard deviations (Monte Carlo error alone gives about
# 1 / sqrt(ESS)).
pooled <- Reduce(`+`, means) / length(means)
res$mean_error <- vapply(means, function(m) max(abs(m - pooled) / sqrt(diag(V))), numeric(1))

summary_row <- function(d) {
  data.frame(sampler = d$sampler[1], calls = samplers[[d$sampler[1]]]$calls,
             us_per_it = 1e6 * median(d$seconds) / draws, t_accept = median(d$t_accept),
             rw_accept = median(d$rw_accept),
             ess_min = median(d$ess_min), ess_median = median(d$ess_median),
             ess_min_per_s = median(d$ess_min / d$seconds),
             ess_median_per_s = median(d$ess_median / d$seconds),
             mean_error = max(d$mean_error))
}
tab <- do.call(rbind, lapply(split(res, factor(res$sampler, names(samplers))), summary_row))
ref <- tab$ess_min_per_s[tab$sampler == "morvane t only"]

cat(sprintf("logistic regression, ridge penalty %g: n = %d, p = %d; %d draws per chain, %d reps%s\n",
            lambda, n, p, draws, reps, if (quick) " (--quick)" else ""))
cat(sprintf("morvane %s, MCMCpack %s, mcmc %s, coda %s; %s\n\n", packageVersion("morvane"),
            packageVersion("MCMCpack"), packageVersion("mcmc"), packageVersion("coda"),
            R.version.string))
shown <- data.frame(
  sampler = tab$sampler,
  `R calls/it` = tab$calls,
  `us/it` = sprintf("%.1f", tab$us_per_it),
  `t accept` = ifelse(is.na(tab$t_accept), "-", sprintf("%.2f", tab$t_accept)),
  `walk accept` = ifelse(is.na(tab$rw_accept), "-", sprintf("%.2f", tab$rw_accept)),
  `ESS min` = sprintf("%.0f", tab$ess_min),
  `ESS median` = sprintf("%.0f", tab$ess_median),
  `min ESS/s` = sprintf("%.0f", tab$ess_min_per_s),
  `median ESS/s` = sprintf("%.0f", tab$ess_median_per_s),
  `min ESS/s vs morvane t` = sprintf("%.2f", tab$ess_min_per_s / ref),
  `max |mean - pooled|/sd` = sprintf("%.3f", tab$mean_error),
  check.names = FALSE)
options(width = 200)
print(shown, row.names = FALSE, right = TRUE)
cat(sprintf("\nloglik alone: %.1f us per call (the R work of one call per iteration)\n",
            1e6 * median(floors)))

# The samplers' own cost per call of the R function: the same runs with a
# log-likelihood that costs next to nothing (a standard normal target).
trivial_ll <- function(beta) -0.5 * sum(beta * beta)
trivial_lp <- function(beta) trivial_ll(beta) - lambda * sum(beta * beta) / 2
for (i in 1:5) trivial_lp(beta_mode)
overhead <- matrix(NA_real_, reps, length(samplers), dimnames = list(NULL, names(samplers)))
for (r in seq_len(reps)) {
  for (name in names(samplers)[(seq_along(samplers) + r - 2) %% length(samplers) + 1]) {
    t0 <- cpu_seconds()
    samplers[[name]]$run(2000 + r, trivial_ll, trivial_lp)
    overhead[r, name] <- (cpu_seconds() - t0) / draws
  }
}
t_trivial <- numeric(reps)
for (r in seq_len(reps)) {
  b <- beta_mode
  t0 <- cpu_seconds()
  for (i in seq_len(draws)) trivial_ll(b)
  t_trivial[r] <- (cpu_seconds() - t0) / draws
}
per_it <- apply(overhead, 2, median)
calls <- vapply(samplers, `[[`, numeric(1), "calls")
cat(sprintf("\nwith a trivial log-likelihood (%.2f us per call from an R loop):\n",
            1e6 * median(t_trivial)))
print(data.frame(sampler = names(samplers), `R calls/it` = calls,
                 `us/it` = sprintf("%.2f", 1e6 * per_it),
                 `us per R call` = sprintf("%.2f", 1e6 * per_it / calls),
                 check.names = FALSE), row.names = FALSE, right = TRUE)
