# What a user waits for against what the compiled sampler works: the whole
# call of mh_sample() / summary() / mh_gam() as a ratio to the compiled
# sampling of the same run, on the cases of the front end's budgets, with
# the split of the rest (diagnostics, mode search and set-up).
#
#   Rscript bench/bench-frontend.R [--reps=N]
#
# Uses whatever morvane is first on .libPaths(). Times are process CPU
# seconds (user + system); each ratio is the median over reps of the ratio
# within one rep, the two runs of a rep alternating in order.
args <- commandArgs(trailingOnly = TRUE)
hit <- grep("^--reps=", args, value = TRUE)
reps <- if (length(hit)) as.integer(sub("^[^=]*=", "", hit[[1]])) else 5L
suppressPackageStartupMessages(library(morvane))
options(width = 120)
# builds from before the diagnostics were compiled have no such routine
compiled_diagnostics <- exists("mixing_diagnostics_cpp", envir = asNamespace("morvane"))

cpu <- function(f) {
  t0 <- proc.time()
  f()
  t <- proc.time() - t0
  t[["user.self"]] + t[["sys.self"]]
}

# The compiled sampling of a run: the routine once per chain, from the
# proposal the front end used, the draws as many as the run stored.
routine <- function(X, y, family, x, S = NULL, weights = NULL, offset = NULL, scale = 1,
                    theta = 1) {
  p <- ncol(X)
  n <- nrow(X)
  R <- chol(x$proposal$V)
  mode <- unname(x$proposal$mode)
  S <- if (is.null(S)) matrix(0, p, p) else S
  weights <- if (is.null(weights)) rep(1, n) else weights
  offset <- if (is.null(offset)) rep(0, n) else offset
  s <- x$settings
  function() {
    for (k in seq_len(s$chains)) {
      morvane:::sampling_mh_blocked_cpp(X, S, mode, R, mode, y, weights, offset, family, scale,
                                        theta, as.integer(s$n_draws), as.integer(s$burnin),
                                        as.integer(s$thin), s$df, s$rw_scale, 1L, 32L)
    }
  }
}

ratio <- function(front, base, n = reps) {
  r <- tf <- tb <- numeric(n)
  for (i in seq_len(n)) {
    if (i %% 2) {
      tb[i] <- cpu(base)
      tf[i] <- cpu(front)
    } else {
      tf[i] <- cpu(front)
      tb[i] <- cpu(base)
    }
    r[i] <- tf[i] / tb[i]
  }
  c(front = median(tf), base = median(tb), ratio = median(r))
}

rows <- list()
add <- function(case, what, v, budget) {
  rows[[length(rows) + 1L]] <<- data.frame(case = case, what = what,
                                           seconds = signif(v[["front"]], 3),
                                           sampling = signif(v[["base"]], 3),
                                           ratio = round(v[["ratio"]], 2), budget = budget)
}

# 1. poisson, n = 1000, p = 20, one chain of 30,000 draws, proposal given.
set.seed(1)
n <- 1000
p <- 20
X <- cbind(1, matrix(rnorm(n * (p - 1)), n) / 4)
y <- rpois(n, exp(drop(X %*% rnorm(p, 0, 0.3))))
fit <- glm(y ~ X - 1, family = poisson)
call1 <- function() mh_sample(X, y, "poisson", coef(fit), vcov(fit), n_draws = 30000)
x1 <- call1()
base1 <- routine(X, y, "poisson", x1)
add("poisson n=1000 p=20, 1 x 30000", "mh_sample()", ratio(call1, base1), "1.3")
add("poisson n=1000 p=20, 1 x 30000", "summary()", ratio(function() summary(x1), base1), "0.3")
if (compiled_diagnostics) {
  add("poisson n=1000 p=20, 1 x 30000", "diagnostics alone",
      ratio(function() morvane:::mixing_diagnostics_cpp(x1$draws, 1L, 1L), base1), "")
}

# 2. warpbreaks, 4 chains x 1000 draws, proposal found by the front end.
Xw <- model.matrix(breaks ~ wool * tension, warpbreaks)
yw <- warpbreaks$breaks
call2 <- function() mh_sample(Xw, yw, "poisson", n_draws = 1000, chains = 4)
x2 <- call2()
base2 <- routine(Xw, yw, "poisson", x2)
# small runs: ten of each per timing
ten <- function(f) function() for (i in 1:10) f()
add("warpbreaks, 4 x 1000", "mh_sample()", ratio(ten(call2), ten(base2)), "3")
if (compiled_diagnostics) {
  add("warpbreaks, 4 x 1000", "diagnostics alone",
      ratio(ten(function() morvane:::mixing_diagnostics_cpp(x2$draws, 4L, 1L)), ten(base2)), "")
}

# 3. mh_gam(): 2,000-row poisson fit with four smooths, 2 chains x 2000.
if (requireNamespace("mgcv", quietly = TRUE)) {
  set.seed(2)
  dat <- mgcv::gamSim(1, n = 2000, dist = "poisson", scale = 0.2, verbose = FALSE)
  g <- mgcv::gam(y ~ s(x0) + s(x1) + s(x2) + s(x3), family = poisson, data = dat)
  call3 <- function() mh_gam(g, n_draws = 2000, chains = 2)
  x3 <- call3()
  inp <- mh_gam_inputs(g)
  base3 <- routine(inp$X, inp$y, "poisson", x3, S = inp$S, weights = inp$weights,
                   offset = inp$offset, scale = inp$scale)
  add(sprintf("mh_gam p=%d, 2 x 2000", ncol(inp$X)), "mh_gam()", ratio(call3, base3), "")
  add(sprintf("mh_gam p=%d, 2 x 2000", ncol(inp$X)), "  model matrix and self-check",
      ratio(function() mh_gam_inputs(g), base3), "")
  if (compiled_diagnostics) {
    add(sprintf("mh_gam p=%d, 2 x 2000", ncol(inp$X)), "  diagnostics",
        ratio(function() morvane:::mixing_diagnostics_cpp(x3$draws, 2L, 1L), base3), "")
  }
}

out <- do.call(rbind, rows)
print(out, row.names = FALSE)
cat(sprintf("\nload average at the end: %s\n",
            tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) "unknown")))
