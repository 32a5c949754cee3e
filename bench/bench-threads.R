# Per-iteration cost of the blocked, multi-threaded built-in sampler against
# today's one-proposal-at-a-time routine and the bare loop
# (bench/bare-iteration.cpp, the floor of that routine), on poisson and
# binomial ridge regressions up to a million rows; then the memory traffic
# each variant needs per iteration against the streaming read bandwidth of
# the machine, measured in the same run.
#
#   Rscript bench/bench-threads.R [--quick] [--reps=N] [--seconds=S] [--save=FILE]
#                                 [--openblas[=DIR]] [--busy] [--p=P]
#   Rscript bench/bench-threads.R --scaling [--n=N] [--reps=N] [--seconds=S]
#
# Uses whatever morvane is first on .libPaths() (set R_LIBS to pick a copy).
# Times are wall-clock seconds: with two threads CPU time would count both.
# Each rep runs the four variants back to back from the same seed, in
# rotating order, so that drift hits all alike; figures are medians over the
# reps, and each ratio is the median of the per-rep ratios.
#
# --save=FILE keeps the tables in an RDS file. --openblas[=DIR] also times
# today's routine at n = 1,000 and 10^5 in a child process whose BLAS is the
# OpenBLAS in DIR (by default where Debian's libopenblas0-pthread puts it),
# against the blocked routine in that same child, whose product is its own
# whatever the BLAS; once with OpenBLAS on two threads and once on one.
#
# --p=P times only p = P (by default p = 20 and 50).
#
# --busy keeps one core busy with a spinning process for the whole run: a
# machine where the two threads cannot both have a core all the time.
#
# R reads a script as it runs it: edit a copy, not the file of a run.
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[[1]])) else default
}
quick <- "--quick" %in% args
child <- "--child" %in% args  # the OpenBLAS child: small cells, no bandwidth
reps <- arg_value("reps", 3)
seconds <- arg_value("seconds", if (quick) 0.2 else 0.6)  # per timed run of a variant
batch <- 32L

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[[1]])) else "bench"

suppressPackageStartupMessages(library(morvane))

# The bare loop calls R's BLAS like today's routine does.
Sys.setenv(PKG_LIBS = "$(BLAS_LIBS) $(FLIBS)")
Rcpp::sourceCpp(file.path(bench_dir, "bare-iteration.cpp"),
                cacheDir = file.path(tempdir(), "bare"))

# A streaming read: the sum of a long vector, eight accumulators so that the
# additions keep up with memory, the vector cut into one contiguous share per
# thread.
stream_code <- '
#include <Rcpp.h>
#ifdef _OPENMP
#include <omp.h>
#endif
static double sum_range(const double* x, R_xlen_t a, R_xlen_t b) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    R_xlen_t i = a;
    for (; i + 8 <= b; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += x[i + k];
    for (; i < b; ++i) s[0] += x[i];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}
// [[Rcpp::export]]
double stream_sum(Rcpp::NumericVector x, int threads, int passes) {
    const double* p = x.begin();
    const R_xlen_t n = x.size();
    double total = 0.0;
    for (int pass = 0; pass < passes; ++pass) {
        double s = 0.0;
#pragma omp parallel num_threads(threads) reduction(+ : s)
        {
            int t = 0, nt = 1;
#ifdef _OPENMP
            t = omp_get_thread_num();
            nt = omp_get_num_threads();
#endif
            const R_xlen_t a = n / nt * t;
            const R_xlen_t b = t == nt - 1 ? n : n / nt * (t + 1);
            s += sum_range(p, a, b);
        }
        total += s;
    }
    return total;
}
'
# Peak arithmetic: independent multiply-add chains (no fused instruction,
# as in the package's kernels) on vectors of LANES doubles, one chain set
# per thread; compiled for AVX2 (4 lanes) and, where the processor has it,
# AVX-512 (8 lanes), the widest build the package's kernels then use.
flops_code <- '
#include <Rcpp.h>
#ifdef _OPENMP
#include <omp.h>
#endif
typedef double V __attribute__((vector_size(8 * LANES)));
// [[Rcpp::export]]
double peak_flops(int threads, int iterations) {
    double total = 0.0;
#pragma omp parallel num_threads(threads) reduction(+ : total)
    {
        // eight named chains, which the compiler keeps in registers
        V b, c, a0;
        for (int l = 0; l < LANES; ++l) {
            b[l] = 1.0000001;
            c[l] = 1e-9;
            a0[l] = 1.0 + 0.1 * l;
        }
        V a1 = a0 + 1.0, a2 = a0 + 2.0, a3 = a0 + 3.0;
        V a4 = a0 + 4.0, a5 = a0 + 5.0, a6 = a0 + 6.0, a7 = a0 + 7.0;
        for (int i = 0; i < iterations; ++i) {
            a0 = a0 * b + c; a1 = a1 * b + c; a2 = a2 * b + c; a3 = a3 * b + c;
            a4 = a4 * b + c; a5 = a5 * b + c; a6 = a6 * b + c; a7 = a7 * b + c;
        }
        const V s = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
        for (int l = 0; l < LANES; ++l) total += s[l];
    }
    return total;
}
'
has_avx512 <- any(grepl("\\<avx512f\\>", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)))
flop_lanes <- if (has_avx512) 8L else 4L
if (!child) {
  Sys.setenv(PKG_CXXFLAGS = paste("-fopenmp -ffp-contract=off", if (has_avx512) "-mavx512f" else "-mavx2",
                                  sprintf("-DLANES=%d", flop_lanes)),
             PKG_LIBS = "-fopenmp")
  Rcpp::sourceCpp(code = flops_code, cacheDir = file.path(tempdir(), "flops"))
  Sys.setenv(PKG_CXXFLAGS = "-fopenmp", PKG_LIBS = "-fopenmp")
  Rcpp::sourceCpp(code = stream_code, cacheDir = file.path(tempdir(), "stream"))
  Sys.unsetenv(c("PKG_CXXFLAGS", "PKG_LIBS"))
}

wall <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
# Wall and CPU seconds (user + system) of one run: their ratio tells whether
# two threads really ran side by side.
wall_cpu <- function(expr) {
  t0 <- proc.time()
  force(expr)
  d <- proc.time() - t0
  c(wall = d[["elapsed"]], cpu = d[["user.self"]] + d[["sys.self"]])
}
load_average <- function() scan("/proc/loadavg", what = "", n = 3, quiet = TRUE)

# A ridge-penalised GLM with its posterior mode and the Cholesky factor of the
# inverse Hessian there, as mh_sample() would find them. Newton starts at the
# true coefficients, so a few steps (each one cross-product of X) reach the
# mode even at a million rows.
make_problem <- function(n, p, family, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  X[, 1] <- 1
  beta <- c(if (family == "poisson") log(2) else 0.3, rnorm(p - 1, sd = 0.3 / sqrt(p)))
  eta <- drop(X %*% beta)
  y <- if (family == "poisson") rpois(n, exp(eta)) else rbinom(n, 1, plogis(eta))
  S <- diag(1, p)
  mean_fn <- if (family == "poisson") exp else plogis
  var_fn <- if (family == "poisson") exp else function(e) plogis(e) * (1 - plogis(e))
  hessian <- function(e) crossprod(X * sqrt(var_fn(e))) + S
  for (step in 1:10) {
    e <- drop(X %*% beta)
    delta <- drop(solve(hessian(e), crossprod(X, y - mean_fn(e)) - S %*% beta))
    beta <- beta + delta
    if (max(abs(delta)) < 1e-9) break
  }
  H <- hessian(drop(X %*% beta))
  list(X = X, S = S, y = as.numeric(y), weights = rep(1, n), offset = numeric(n),
       family = family, code = if (family == "poisson") 1L else 2L, scale = 1, theta = 1,
       beta_mode = beta, R = chol(chol2inv(chol(H))), df = 10)
}

run_today <- function(pr, iterations, rw) {
  morvane:::sampling_mh_cpp(pr$X, pr$S, pr$beta_mode, pr$R, pr$beta_mode, pr$y, pr$weights,
                            pr$offset, pr$family, pr$scale, pr$theta, as.integer(iterations),
                            0L, 1L, pr$df, rw)
}
run_blocked <- function(pr, iterations, rw, threads) {
  morvane:::sampling_mh_blocked_cpp(pr$X, pr$S, pr$beta_mode, pr$R, pr$beta_mode, pr$y,
                                    pr$weights, pr$offset, pr$family, pr$scale, pr$theta,
                                    as.integer(iterations), 0L, 1L, pr$df, rw,
                                    as.integer(threads), batch)
}
run_bare <- function(pr, iterations, rw) {
  bare_chain(pr$X, pr$S, pr$beta_mode, pr$R, pr$beta_mode, pr$y, pr$weights, pr$offset,
             pr$code, pr$scale, as.integer(iterations), pr$df, rw)
}

# Runs `f` from seed 42 and returns its result with the generator's state
# after it.
seeded <- function(f) {
  set.seed(42)
  res <- f()
  list(res = res, seed = .Random.seed)
}

# Before anything is timed: the blocked routine on one and two threads must
# be today's chain (the same accept decisions, so the same rates and the
# generator's state after the run, and draws within 1e-8: its sums are exact
# and rounded once, today's round at every addition), the two blocked runs
# must be equal bit for bit, and the bare loop must make the same decisions,
# or its time is no floor. Runs of 2.5 batches (1.5 at a million rows) end
# in a partial batch.
check_cell <- function(pr, rw, iterations) {
  today <- seeded(function() run_today(pr, iterations, rw))
  blocked <- lapply(1:2, function(th) seeded(function() run_blocked(pr, iterations, rw, th)))
  bare <- seeded(function() run_bare(pr, iterations, rw))
  same_blocked <- vapply(blocked, function(b) {
    identical(b, blocked[[1]]) && max(abs(b$res$bs - today$res$bs)) <= 1e-8 &&
      identical(b$res$accept, today$res$accept) &&
      identical(b$res$rw.accept, today$res$rw.accept) && identical(b$seed, today$seed)
  }, logical(1))
  rw_accepts <- if (rw > 0) today$res$rw.accept * iterations else 0
  same_bare <- isTRUE(all.equal(today$res$accept * iterations, bare$res$t_accepts)) &&
    isTRUE(all.equal(rw_accepts, bare$res$rw_accepts)) &&
    identical(today$res$bs[iterations, ], bare$res$final) && identical(bare$seed, today$seed)
  c(blocked_1 = same_blocked[[1]], blocked_2 = same_blocked[[2]], bare = same_bare,
    accept = today$res$accept, rw_accept = if (rw > 0) today$res$rw.accept else NA)
}

# Iterations for about `target` seconds, judged from a pilot that doubles
# until it takes 50 ms; blocked runs count whole batches.
calibrate <- function(run, target, multiple) {
  k <- multiple
  repeat {
    t <- wall(run(k))
    if (t >= 0.05 || k >= 2^22) break
    k <- k * 2
  }
  max(multiple, multiple * round(target / (t / k) / multiple))
}

variants <- c("today", "bare", "blocked_1", "blocked_2")

time_cell <- function(pr, rw) {
  runs <- list(
    today = function(k) run_today(pr, k, rw),
    bare = function(k) run_bare(pr, k, rw),
    blocked_1 = function(k) run_blocked(pr, k, rw, 1L),
    blocked_2 = function(k) run_blocked(pr, k, rw, 2L))
  iters <- vapply(variants, function(v) {
    calibrate(runs[[v]], seconds, if (startsWith(v, "blocked")) batch else 1L)
  }, numeric(1))
  times <- cpu <- matrix(NA_real_, reps, length(variants), dimnames = list(NULL, variants))
  for (r in seq_len(reps)) {
    for (v in variants[(seq_along(variants) + r - 2) %% length(variants) + 1]) {
      set.seed(r)
      t <- wall_cpu(runs[[v]](iters[[v]]))
      times[r, v] <- t[["wall"]] / iters[[v]]
      cpu[r, v] <- t[["cpu"]] / iters[[v]]
    }
  }
  list(iters = iters, times = times, cpu = cpu)
}

# Bytes an iteration must move from memory: X once per pass (8 n p) with y,
# weights and offset (24 n). Today's routine and the bare loop make one pass
# per proposal. The blocked routine makes one per batch of t proposals; with
# the walk on that pass also writes the batch's 2 columns per iteration (its
# t proposal's predictor and its walk step's, 16 n), and each walk proposal
# reads the state's predictor, its step column and y (24 n: these problems
# have unit weights and zero offsets, which the terms do not read). The
# block buffers, which stay in the cache, are not counted.
# Floating-point operations an iteration needs, counted from the code: a
# pass forms 2 p per linear predictor, and each observation's term and its
# share of the exact sum about 60 more (exp about 30, the softplus of the
# binomial about 70, the sum 12, the formula 5); the blocked routine forms
# as many terms as the others and as many products (a walk step's instead
# of its proposal's), it only reads X less often.
flops_per_iteration <- function(family, n, p, rw) {
  per_term <- if (family == "binomial") 100 else 60
  (2 * p + per_term) * n * if (rw > 0) 2 else 1
}

bytes_per_iteration <- function(variant, n, p, rw) {
  per_pass <- 8 * n * p + 24 * n
  walk <- if (rw > 0) 1 else 0
  if (!startsWith(variant, "blocked")) return(per_pass * (1 + walk))
  per_pass / batch + walk * (16 * n + 24 * n)
}

busy <- "--busy" %in% args && !child
if (busy) {
  # Spins for at most half an hour, so that it cannot outlive a failed run
  # for long; killed at the end.
  hog <- parallel::mcparallel({
    t0 <- proc.time()[[3]]
    while (proc.time()[[3]] - t0 < 1800) NULL
  })
  cat("--busy: one core kept busy by process", hog$pid, "\n")
}

cat(sprintf("morvane %s from %s; %s; BLAS %s\n", packageVersion("morvane"),
            dirname(find.package("morvane")), R.version.string,
            if (child) extSoftVersion()[["BLAS"]] else basename(extSoftVersion()[["BLAS"]])))
cat(sprintf("%d reps per cell, about %.2f wall s per timed run; batch %d; load average %s\n\n",
            reps, seconds, batch, paste(load_average(), collapse = " ")))

# --scaling: the one cell of the thread targets (poisson, p = 20, n = 10^6)
# on 1, 2, 4 and 8 threads (no more than the cores), walk off and on,
# first on the machine as it is and then with one core held by a spinning
# `Rscript -e 'repeat{}'` started here and killed after; every ratio
# against the bare loop of the same rep. Then the traffic and arithmetic of
# those runs against the streaming read and the peak of the same thread
# counts, measured in the same run.
if ("--scaling" %in% args && !child) {
  n_rows <- arg_value("n", 1e6)
  thread_counts <- unique(pmin(c(1L, 2L, 4L, 8L), parallel::detectCores()))
  pr <- make_problem(n_rows, 20, "poisson")
  cat(sprintf("--scaling: poisson, p = 20, n = %s, threads %s; %d cores\n",
              format(n_rows, big.mark = ","), paste(thread_counts, collapse = ", "),
              parallel::detectCores()))
  # The same chain on every thread count, bit for bit, and today's.
  for (rw in c(0, 2.38^2 / 20)) {
    today <- seeded(function() run_today(pr, 48L, rw))
    runs <- lapply(thread_counts, function(th) seeded(function() run_blocked(pr, 48L, rw, th)))
    same <- all(vapply(runs, identical, logical(1), runs[[1]])) &&
      identical(runs[[1]]$seed, today$seed) &&
      identical(runs[[1]]$res$accept, today$res$accept) &&
      max(abs(runs[[1]]$res$bs - today$res$bs)) <= 1e-8
    cat(sprintf("walk %s: every thread count gives one chain, today's: %s\n",
                if (rw > 0) "on" else "off", if (same) "yes" else "NO"))
  }
  spinner <- function() {
    pid <- system2("sh", c("-c", shQuote(paste(shQuote(file.path(R.home("bin"), "Rscript")),
                                               "-e 'repeat{}' >/dev/null 2>&1 & echo $!"))),
                   stdout = TRUE)
    as.integer(pid[[1]])
  }
  scaling_rows <- list()
  for (condition in c("as is", "one core busy")) {
    hog <- if (condition == "one core busy") spinner() else NULL
    if (!is.null(hog)) Sys.sleep(0.5)
    for (rw in c(0, 2.38^2 / 20)) {
      runs <- c(list(bare = function(k) run_bare(pr, k, rw)),
                setNames(lapply(thread_counts, function(th) {
                  force(th)
                  function(k) run_blocked(pr, k, rw, th)
                }), paste0("t", thread_counts)))
      vs <- names(runs)
      iters <- vapply(vs, function(v) calibrate(runs[[v]], seconds, if (v == "bare") 1L else batch),
                      numeric(1))
      times <- matrix(NA_real_, reps, length(vs), dimnames = list(NULL, vs))
      load <- load_average()[[1]]
      for (r in seq_len(reps)) {
        for (v in vs[(seq_along(vs) + r - 2) %% length(vs) + 1]) {
          set.seed(r)
          times[r, v] <- wall(runs[[v]](iters[[v]])) / iters[[v]]
        }
      }
      for (th in thread_counts) {
        v <- paste0("t", th)
        scaling_rows[[length(scaling_rows) + 1]] <- data.frame(
          condition = condition, walk = if (rw > 0) "on" else "off", threads = th,
          us_it = 1e6 * median(times[, v]), bare_us = 1e6 * median(times[, "bare"]),
          over_bare = median(times[, "bare"] / times[, v]), load = load,
          gbs = bytes_per_iteration("blocked", n_rows, 20, rw) / median(times[, v]) / 1e9,
          gflops = flops_per_iteration("poisson", n_rows, 20, rw) / median(times[, v]) / 1e9)
      }
    }
    if (!is.null(hog)) tools::pskill(hog, tools::SIGKILL)
  }
  sc <- do.call(rbind, scaling_rows)
  x <- numeric(2^27)
  x[] <- 1
  invisible(stream_sum(x, 1L, 1L))
  stream <- vapply(thread_counts, function(th) {
    median(replicate(reps, 5 * 8 * length(x) / wall(stream_sum(x, th, 5L)) / 1e9))
  }, numeric(1))
  rm(x)
  peak <- vapply(thread_counts, function(th) {
    median(replicate(reps, th * 16 * flop_lanes * 2e8 / wall(peak_flops(th, 200000000L)) / 1e9))
  }, numeric(1))
  at <- match(sc$threads, thread_counts)
  shown <- data.frame(
    condition = sc$condition, walk = sc$walk, threads = sc$threads,
    `us/it` = sprintf("%.0f", sc$us_it), `bare us/it` = sprintf("%.0f", sc$bare_us),
    `x bare` = sprintf("%.2f", sc$over_bare), `GB/s` = sprintf("%.2f", sc$gbs),
    `of stream` = sprintf("%.0f%%", 100 * sc$gbs / stream[at]),
    `GFLOP/s` = sprintf("%.2f", sc$gflops),
    `of peak` = sprintf("%.0f%%", 100 * sc$gflops / peak[at]), load = sc$load,
    check.names = FALSE)
  cat("\nWall time per iteration (median of", reps, "reps) and speed over the bare loop (median\n",
      "of the per-rep ratios); traffic and arithmetic as counted by bytes_per_iteration() and\n",
      "flops_per_iteration(), against the streaming read and the peak of as many threads:\n")
  print(shown, row.names = FALSE)
  cat(sprintf("\nStreaming read GB/s on %s threads: %s\nPeak GFLOP/s (%s, no FMA): %s\n",
              paste(thread_counts, collapse = "/"), paste(sprintf("%.1f", stream), collapse = " / "),
              if (flop_lanes == 8) "AVX-512" else "AVX2",
              paste(sprintf("%.1f", peak), collapse = " / ")))
  pick <- function(cond, walk, th) sc$over_bare[sc$condition == cond & sc$walk == walk & sc$threads == th]
  if (8L %in% thread_counts) {
    cat(sprintf("Targets: walk off, 8 threads %.2f x bare (>= 14); walk on %.2f x (>= 10);\n",
                pick("as is", "off", 8L), pick("as is", "on", 8L)))
    for (walk in c("off", "on")) {
      cat(sprintf("  one core busy, walk %s: 8 threads %.2f x bare, 4 threads %.2f x (8 >= 4: %s)\n",
                  walk, pick("one core busy", walk, 8L), pick("one core busy", walk, 4L),
                  if (pick("one core busy", walk, 8L) >= pick("one core busy", walk, 4L)) "yes" else "NO"))
    }
  }
  save_hit <- grep("^--save=", args, value = TRUE)
  if (length(save_hit)) saveRDS(list(scaling = sc, stream = stream, peak = peak),
                                sub("^--save=", "", save_hit[[1]]))
  quit(save = "no")
}

ns <- if (child) c(1000, 1e5) else if (quick) c(1000, 1e5) else c(1000, 1e5, 1e6)
ps <- if (any(grepl("^--p=", args))) arg_value("p", 20) else c(20, 50)
cells <- expand.grid(family = c("poisson", "binomial"), p = ps, n = ns,
                     stringsAsFactors = FALSE)
rows <- list()
checks <- list()
for (i in seq_len(nrow(cells))) {
  cl <- cells[i, ]
  pr <- make_problem(cl$n, cl$p, cl$family)
  for (rw in c(2.38^2 / cl$p, 0)) {
    walk <- if (rw > 0) "on" else "off"
    check_iters <- if (cl$n >= 1e6) 48L else 80L
    ck <- check_cell(pr, rw, check_iters)
    yes_no <- function(ok) if (ok) "yes" else "NO"
    checks[[length(checks) + 1]] <- data.frame(
      family = cl$family, p = cl$p, n = format(cl$n, scientific = FALSE, big.mark = ","),
      walk = walk, iterations = check_iters,
      `1t = today` = yes_no(ck[["blocked_1"]]), `2t = today` = yes_no(ck[["blocked_2"]]),
      `bare = today` = yes_no(ck[["bare"]]), accept = sprintf("%.2f", ck[["accept"]]),
      `rw accept` = if (rw > 0) sprintf("%.2f", ck[["rw_accept"]]) else "-",
      check.names = FALSE)
    load <- load_average()[[1]]
    tc <- time_cell(pr, rw)
    med <- apply(tc$times, 2, median)
    ratio <- function(a, b) median(tc$times[, a] / tc$times[, b])
    rows[[length(rows) + 1]] <- data.frame(
      family = cl$family, p = cl$p, n = cl$n, walk = walk,
      today_us = 1e6 * med[["today"]], bare_us = 1e6 * med[["bare"]],
      b1_us = 1e6 * med[["blocked_1"]], b2_us = 1e6 * med[["blocked_2"]],
      b1_over_bare = ratio("bare", "blocked_1"), b2_over_bare = ratio("bare", "blocked_2"),
      b1_over_today = ratio("today", "blocked_1"), b2_over_today = ratio("today", "blocked_2"),
      iters = paste(tc$iters, collapse = "/"), load = load,
      cpu_wall_2t = median(tc$cpu[, "blocked_2"] / tc$times[, "blocked_2"]),
      gbs_today = bytes_per_iteration("today", cl$n, cl$p, rw) / med[["today"]] / 1e9,
      gbs_bare = bytes_per_iteration("bare", cl$n, cl$p, rw) / med[["bare"]] / 1e9,
      gbs_b1 = bytes_per_iteration("blocked_1", cl$n, cl$p, rw) / med[["blocked_1"]] / 1e9,
      gbs_b2 = bytes_per_iteration("blocked_2", cl$n, cl$p, rw) / med[["blocked_2"]] / 1e9,
      mb_today = bytes_per_iteration("today", cl$n, cl$p, rw) / 1e6,
      gflops_b1 = flops_per_iteration(cl$family, cl$n, cl$p, rw) / med[["blocked_1"]] / 1e9,
      gflops_b2 = flops_per_iteration(cl$family, cl$n, cl$p, rw) / med[["blocked_2"]] / 1e9,
      mflop_it = flops_per_iteration(cl$family, cl$n, cl$p, rw) / 1e6,
      mb_blocked = bytes_per_iteration("blocked_1", cl$n, cl$p, rw) / 1e6)
    cat(sprintf("  done %s p=%d n=%g walk %s\n", cl$family, cl$p, cl$n, walk))
  }
  rm(pr)
  invisible(gc())
}
tab <- do.call(rbind, rows)
check_tab <- do.call(rbind, checks)
save_hit <- grep("^--save=", args, value = TRUE)
save_results <- function(...) {
  if (length(save_hit)) saveRDS(list(...), sub("^--save=", "", save_hit[[1]]))
}
save_results(tab = tab, checks = check_tab)

cat("\nSame chain from seed 42: the blocked routine on 1 and 2 threads (1t, 2t) gives\n",
    "today's accept rates and .Random.seed and its draws within 1e-8 (1t and 2t equal bit\n",
    "for bit); the bare loop today's acceptances, final state and .Random.seed:\n", sep = "")
print(check_tab, row.names = FALSE)

f2 <- function(x) sprintf("%.2f", x)
us <- function(x) ifelse(x < 1e3, sprintf("%.1f", x), sprintf("%.0f", x))
shown <- data.frame(
  family = tab$family, p = tab$p, n = format(tab$n, scientific = FALSE, big.mark = ","),
  walk = tab$walk,
  `today us/it` = us(tab$today_us), `bare us/it` = us(tab$bare_us),
  `blocked 1t us/it` = us(tab$b1_us), `blocked 2t us/it` = us(tab$b2_us),
  `1t / bare` = f2(tab$b1_over_bare), `2t / bare` = f2(tab$b2_over_bare),
  `1t / today` = f2(tab$b1_over_today), `2t / today` = f2(tab$b2_over_today),
  `2t cpu/wall` = f2(tab$cpu_wall_2t), load = tab$load, iterations = tab$iters,
  check.names = FALSE)
cat("\nPer-iteration wall time (median of ", reps, " reps) and speed-ups of the blocked routine\n",
    "(1t, 2t: threads 1 and 2, batch 32) over the bare loop and today's routine, each the\n",
    "median of the per-rep ratios of times. 2t cpu/wall near 2 means both threads ran side\n",
    "by side, near 1 that they took turns on one core. load: the 1-minute load average\n",
    "before the cell; iterations: per timed run, today/bare/1t/2t.\n", sep = "")
print(shown, row.names = FALSE)

target_line <- function(label, sel, col, goal) {
  v <- tab[sel, col]
  cat(sprintf("%s (target >= %.1f): %s; met in %d of %d\n", label, goal,
              paste(f2(v), collapse = " "), sum(v >= goal), length(v)))
}
cat("\nTargets (p = 20):\n")
big20 <- tab$n >= 1e5 & tab$p == 20
if (any(big20)) {
  pois <- big20 & tab$family == "poisson"
  target_line("poisson, n >= 10^5, walk off, 1 thread / bare", pois & tab$walk == "off",
              "b1_over_bare", 4)
  target_line("poisson, n >= 10^5, walk off, 2 threads / bare", pois & tab$walk == "off",
              "b2_over_bare", 6)
  target_line("poisson, n >= 10^5, walk on, 1 thread / bare", pois & tab$walk == "on",
              "b1_over_bare", 3)
  target_line("poisson, n >= 10^5, walk on, 2 threads / bare", pois & tab$walk == "on",
              "b2_over_bare", 4.5)
  target_line("binomial, n = 10^6, walk off, 1 thread / bare",
              big20 & tab$n >= 1e6 & tab$family == "binomial" & tab$walk == "off",
              "b1_over_bare", 4)
}
target_line("n = 1,000, p = 20, 1 thread / bare", tab$n == 1000 & tab$p == 20, "b1_over_bare",
            1.5)
target_line("n = 1,000, p = 20, 2 threads / bare", tab$n == 1000 & tab$p == 20, "b2_over_bare",
            1.5)

if (!child && any(tab$n >= 1e6)) {
  # 2^27 doubles, 1 GiB, far beyond any cache; filled so that every page is
  # really there.
  x <- numeric(2^27)
  x[] <- 1
  passes <- 5L
  invisible(stream_sum(x, 1L, 1L))
  bw <- matrix(NA_real_, reps, 2)
  for (r in seq_len(reps)) {
    for (th in if (r %% 2) 1:2 else 2:1) {
      bw[r, th] <- passes * 8 * length(x) / wall(stream_sum(x, th, passes)) / 1e9
    }
  }
  rm(x)
  invisible(gc())
  stream <- apply(bw, 2, median)
  # 8 chains x lanes x 2 operations per step
  flop_iters <- 200000000L
  fl <- matrix(NA_real_, reps, 2)
  for (r in seq_len(reps)) {
    for (th in if (r %% 2) 1:2 else 2:1) {
      fl[r, th] <- th * 16 * flop_lanes * flop_iters / wall(peak_flops(th, flop_iters)) / 1e9
    }
  }
  peak <- apply(fl, 2, median)
  cat(sprintf(paste0("\nPeak multiply-add rate (%s, no FMA, median of %d): 1 thread %.1f ",
                     "GFLOP/s, 2 threads %.1f GFLOP/s\n"),
              if (flop_lanes == 8) "AVX-512" else "AVX2", reps, peak[1], peak[2]))
  big <- tab[tab$n >= 1e6, ]
  cat(sprintf(paste0("\nStreaming read bandwidth (sum of a 1 GiB vector, median of %d): ",
                     "1 thread %.1f GB/s, 2 threads %.1f GB/s\n"), reps, stream[1], stream[2]))
  cat("Memory traffic at n = 10^6: MB each iteration must read (X once per pass, y, weights,\n",
      "offset) and the rate achieved, in GB/s and as a share of the streaming bandwidth of the\n",
      "same number of threads:\n", sep = "")
  traffic <- data.frame(
    family = big$family, p = big$p, walk = big$walk,
    `today/bare MB/it` = sprintf("%.1f", big$mb_today),
    `blocked MB/it` = sprintf("%.1f", big$mb_blocked),
    `today GB/s` = f2(big$gbs_today), `bare GB/s` = f2(big$gbs_bare),
    `1t GB/s` = f2(big$gbs_b1), `2t GB/s` = f2(big$gbs_b2),
    `today share` = sprintf("%.0f%%", 100 * big$gbs_today / stream[1]),
    `1t share` = sprintf("%.0f%%", 100 * big$gbs_b1 / stream[1]),
    `2t share` = sprintf("%.0f%%", 100 * big$gbs_b2 / stream[2]),
    check.names = FALSE)
  print(traffic, row.names = FALSE)
  cat("Arithmetic at n = 10^6: MFLOP each iteration needs (counted from the code, see\n",
      "flops_per_iteration) and the rate achieved, as a share of the peak of the same number\n",
      "of threads:\n", sep = "")
  arith <- data.frame(
    family = big$family, p = big$p, walk = big$walk,
    `MFLOP/it` = sprintf("%.0f", big$mflop_it),
    `1t GFLOP/s` = f2(big$gflops_b1), `2t GFLOP/s` = f2(big$gflops_b2),
    `1t share` = sprintf("%.0f%%", 100 * big$gflops_b1 / peak[1]),
    `2t share` = sprintf("%.0f%%", 100 * big$gflops_b2 / peak[2]),
    check.names = FALSE)
  print(arith, row.names = FALSE)
  save_results(tab = tab, checks = check_tab, stream = stream)
}

# R's start-up script puts its own library path before LD_LIBRARY_PATH, and
# that path holds the system's libblas.so.3, so the child's BLAS directory
# goes first in R_LD_LIBRARY_PATH.
openblas_hit <- grep("^--openblas", args, value = TRUE)
if (!child && length(openblas_hit)) {
  openblas_dir <- if (grepl("=", openblas_hit[[1]])) sub("^[^=]*=", "", openblas_hit[[1]]) else
    "/usr/lib/x86_64-linux-gnu/openblas-pthread"
  if (!file.exists(file.path(openblas_dir, "libblas.so.3"))) {
    cat("\n--openblas: no libblas.so.3 in", openblas_dir, "\n")
  } else {
    for (blas_threads in c("2", "1")) {
      cat(sprintf("\n==== Child process on OpenBLAS (OPENBLAS_NUM_THREADS=%s) ====\n",
                  blas_threads))
      env <- c(paste0("R_LD_LIBRARY_PATH=", paste(openblas_dir, file.path(R.home(), "lib"),
                                                  "/usr/lib/x86_64-linux-gnu", sep = ":")),
               paste0("OPENBLAS_NUM_THREADS=", blas_threads))
      out <- system2(file.path(R.home("bin"), "Rscript"),
                     c(shQuote(file.path(bench_dir, "bench-threads.R")), "--child",
                       paste0("--reps=", reps), paste0("--seconds=", seconds)),
                     env = env, stdout = TRUE, stderr = TRUE)
      cat(out, sep = "\n")
    }
  }
}

if (busy) {
  tools::pskill(hog$pid, tools::SIGKILL)
  invisible(parallel::mccollect(hog, wait = TRUE))
}
