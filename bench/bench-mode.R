# The cost of the proposal that mh_sample() finds itself (no `mode`, no `V`)
# against a user's own optim() call followed by mh_sample() with the mode and
# inverse Hessian it gives, on poisson regressions with 20,000 rows, in one
# process. Both sides run one draw without burn-in, so the times are those of
# finding the proposal plus the fixed cost of a call.
#
#   Rscript bench/bench-mode.R [--reps=N] [--wide]
#
# Uses whatever morvane is first on .libPaths() (set R_LIBS to pick a copy).
# --wide runs the wide models' tables only.
args <- commandArgs(trailingOnly = TRUE)
hit <- grep("^--reps=", args, value = TRUE)
reps <- if (length(hit)) as.integer(sub("^[^=]*=", "", hit[[1]])) else 7L
wide_only <- "--wide" %in% args

suppressPackageStartupMessages(library(morvane))

cpu_seconds <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}
timed <- function(expr) {
  t0 <- cpu_seconds()
  force(expr)
  cpu_seconds() - t0
}

poisson_problem <- function(n, p, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1) / sqrt(p))
  beta <- c(1, rnorm(p - 1, 0, 0.5))
  y <- rpois(n, exp(drop(X %*% beta)))
  S <- diag(c(0, rep(0.1, p - 1)))
  list(X = X, y = y, S = S)
}

# What a user writes: minus the log posterior and its gradient, BFGS with the
# Hessian at the end.
users_optim <- function(pr) {
  X <- pr$X
  y <- pr$y
  S <- pr$S
  fn <- function(b) {
    eta <- drop(X %*% b)
    -sum(y * eta - exp(eta)) + sum(b * (S %*% b)) / 2
  }
  gr <- function(b) {
    eta <- drop(X %*% b)
    -drop(crossprod(X, y - exp(eta))) + drop(S %*% b)
  }
  fit <- optim(rep(0, ncol(X)), fn, gr, method = "BFGS", hessian = TRUE,
               control = list(maxit = 1000))
  list(mode = fit$par, V = solve(fit$hessian))
}

cat(sprintf("CPU seconds, median of %d reps; ratio = user's optim path / found proposal\n", reps))
cat(sprintf("%6s %4s %10s %10s %7s %14s %14s\n", "n", "p", "found", "optim", "ratio",
            "optim mode err", "found mode err"))
for (p in if (wide_only) numeric() else c(5, 20, 50)) {
  n <- 20000
  pr <- poisson_problem(n, p)
  t_found <- t_optim <- numeric(reps)
  for (r in seq_len(reps)) {
    # Alternate the order so that neither side always runs on a warm cache.
    run_found <- function() {
      timed(found <<- mh_sample(pr$X, pr$y, "poisson", S = pr$S, n_draws = 1, burnin = 0))
    }
    run_optim <- function() {
      timed({
        prop <<- users_optim(pr)
        mh_sample(pr$X, pr$y, "poisson", prop$mode, prop$V, S = pr$S, n_draws = 1,
                  burnin = 0)
      })
    }
    if (r %% 2) {
      t_found[r] <- run_found()
      t_optim[r] <- run_optim()
    } else {
      t_optim[r] <- run_optim()
      t_found[r] <- run_found()
    }
  }
  # Distance from a mode polished by many more Newton steps, in posterior
  # standard deviations.
  ref <- found$proposal
  sd <- sqrt(diag(ref$V))
  exact <- ref$mode
  for (i in 1:3) {
    eta <- drop(pr$X %*% exact)
    g <- drop(crossprod(pr$X, pr$y - exp(eta))) - drop(pr$S %*% exact)
    H <- crossprod(pr$X, pr$X * exp(eta)) + pr$S
    exact <- exact + solve(H, g)
  }
  err <- function(m) max(abs(m - exact) / sd)
  cat(sprintf("%6d %4d %10.4f %10.4f %7.2f %14.2e %14.2e\n", n, p, median(t_found),
              median(t_optim), median(t_optim) / median(t_found), err(prop$mode),
              err(ref$mode)))
}

# Wide models: the mode search's cost in p, where the Hessian's p (p + 1) / 2
# exact sums dominate. First the Gram matrix of rows held in one process,
# rounded as it is formed, against the exact-sum states that rows spread
# over a cluster could send, full or packed (formed, merged and rounded
# here); then the whole
# search, each size in a fresh R process so that its peak resident memory
# is its own (the case of 50 poisson rows and S = diag(p)); then the start
# of mh_glm() for a factor of many levels, glm.fit()'s QR against the
# reweighted least squares by the normal equations that wide models take.
rscript <- file.path(R.home("bin"), "Rscript")
cat("\nExact Gram matrix of 50 rows, CPU seconds (one run each) and MB sent per set of rows\n")
cat("(states: 69 doubles per entry; packed: a header and the non-zero limbs; rounded: one process)\n")
cat(sprintf("%5s %9s %9s %9s %9s %9s %12s %12s\n", "p", "states", "packed", "rounded",
            "st/rd", "pk/rd", "states MB", "packed MB"))
for (p in c(250, 500, 1000)) {
  set.seed(2)
  X <- matrix(rnorm(50 * p), 50)
  w <- runif(50)
  t_states <- timed({
    st <- morvane:::exact_cross_states_cpp(X, NULL, w)
    v <- morvane:::merge_states_cpp(list(st), p * (p + 1) / 2)
  })
  t_packed <- timed({
    pk <- morvane:::exact_cross_packed_cpp(X, w)
    G1 <- morvane:::merge_packed_gram_cpp(list(pk), p)
  })
  t_rounded <- timed(G2 <- morvane:::exact_gram_cpp(X, w))
  stopifnot(identical(G1, G2), identical(v, G2[upper.tri(G2, diag = TRUE)]))
  cat(sprintf("%5d %9.3f %9.3f %9.3f %9.1f %9.1f %12.1f %12.1f\n", p, t_states, t_packed,
              t_rounded, t_states / t_rounded, t_packed / t_rounded,
              8 * length(st) / 2^20, 8 * length(pk) / 2^20))
  rm(st, pk)
}

cat("\nMode search of mh_sample(matrix(rnorm(50 * p), 50), rpois(50, 1), \"poisson\", S = diag(p))\n")
cat(sprintf("%5s %12s %12s %14s\n", "p", "CPU s", "elapsed s", "peak RSS MB"))
for (p in c(1000, 2000, 3000)) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(morvane))",
    sprintf("p <- %d; set.seed(1)", p),
    "X <- matrix(rnorm(50 * p), 50); y <- rpois(50, 1)",
    "t0 <- proc.time()",
    "found <- morvane:::family_mode(X, y, diag(p), rep(1, 50), rep(0, 50), 'poisson', 1, NULL)",
    "t <- proc.time() - t0",
    "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "cat(t[['user.self']] + t[['sys.self']], t[['elapsed']],",
    "    as.numeric(gsub('[^0-9]', '', hwm)) / 1024, '\\n')"), script)
  out <- system2(rscript, script, stdout = TRUE)
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  cat(sprintf("%5d %12.1f %12.1f %14.0f\n", p, v[1], v[2], v[3]))
}

cat("\nStart of mh_glm(y ~ g), g a factor of L levels with 2 rows each (gaussian), CPU seconds\n")
cat(sprintf("%5s %12s %16s %9s\n", "L", "glm.fit", "normal equations", "ratio"))
# glm.fit() at 3,000 levels would take minutes: that row times the new start only.
for (L in c(300, 1000, 3000)) {
  set.seed(3)
  g <- factor(rep(seq_len(L), each = 2))
  y <- rnorm(2 * L) + as.integer(g) %% 3
  gm <- list(X = stats::model.matrix(~ g), y = y, weights = rep(1, 2 * L),
             offset = rep(0, 2 * L), family = "gaussian", theta = NULL, aux = "sigma")
  t_fit <- if (L <= 1000) timed(morvane:::glm_start(gm, max_work = Inf)) else NA_real_
  t_normal <- timed(morvane:::glm_start(gm, max_work = 0))
  cat(sprintf("%5d %12.3f %16.3f %9.1f\n", L, t_fit, t_normal, t_fit / t_normal))
}
