# The cost of the proposal that mh_sample() finds itself (no `mode`, no `V`)
# against a user's own optim() call followed by mh_sample() with the mode and
# inverse Hessian it gives, on poisson regressions with 20,000 rows, in one
# process. Both sides run one draw without burn-in, so the times are those of
# finding the proposal plus the fixed cost of a call.
#
#   Rscript bench/bench-mode.R [--reps=N]
#
# Uses whatever morvane is first on .libPaths() (set R_LIBS to pick a copy).
args <- commandArgs(trailingOnly = TRUE)
hit <- grep("^--reps=", args, value = TRUE)
reps <- if (length(hit)) as.integer(sub("^[^=]*=", "", hit[[1]])) else 7L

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
for (p in c(5, 20, 50)) {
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
