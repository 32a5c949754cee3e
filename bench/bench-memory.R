# Peak memory and fixed cost of the front end on large data.
#
#   Rscript bench/bench-memory.R            # all cases, about 5 minutes
#   Rscript bench/bench-memory.R --quick    # n = 2e5 instead of 1e6
#
# Every case runs in a fresh R process, so that the peak resident size
# (VmHWM in /proc/self/status) belongs to that case alone. The process first
# builds its inputs, collects garbage and resets the peak
# (/proc/self/clear_refs), so the reported "peak over inputs" is what the call
# itself added on top of the data it was given. For runs on forked workers a
# poller adds up, every 20 ms, the parent's resident size and the pages each
# worker holds privately (Private_Clean + Private_Dirty in smaps_rollup):
# pages a worker only reads stay shared with the parent and cost nothing.
#
# Columns: the size of the model matrix, of all inputs (data, fit), the
# draws; for a gam, the peak of mgcv's predict(type = "lpmatrix") alone; the
# peak of the call over the inputs, in MB and as a multiple of the model
# matrix; for a gam, the time to build the model matrix; the time of one
# log-likelihood evaluation; the time of a one-iteration run (the fixed cost
# before the first iteration, plus the model matrix for a gam, plus one
# iteration, which with the walk off costs two evaluations: the start and
# one proposal); and what that run costs beyond building the matrix, in
# log-likelihood evaluations.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
case_arg <- sub("^--case=", "", grep("^--case=", args, value = TRUE))

if (!length(case_arg)) {
  n <- if (quick) 2e5 else 1e6
  cases <- c(sprintf("sample,%g,20,1,1", n), sprintf("sample,%g,50,1,1", n),
             sprintf("sample,%g,20,2,1", n), sprintf("sample,%g,20,2,2", n),
             sprintf("gam,%g,37,1,1", n), sprintf("gam,%g,37,2,2", n))
  rows <- lapply(cases, function(cs) {
    # A fixed mmap threshold makes malloc hand every large block back to
    # the system when R frees it, so that the resident size follows the
    # live objects rather than what earlier steps left in malloc's pools.
    out <- system2(file.path(R.home("bin"), "Rscript"), env = "MALLOC_MMAP_THRESHOLD_=131072",
                   c(shQuote(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                     value = TRUE)))),
                     paste0("--case=", cs)), stdout = TRUE)
    res <- grep("^RESULT ", out, value = TRUE)
    if (!length(res)) {
      cat(out, sep = "\n")
      stop("case ", cs, " failed")
    }
    utils::read.table(text = sub("^RESULT ", "", res), header = FALSE,
                      col.names = c("what", "n", "p", "chains", "cores", "X_MB", "inputs_MB",
                                    "draws_MB", "predict_peak_MB", "peak_over_inputs_MB",
                                    "peak_over_X",
                                    "build_X_s", "loglik_s", "one_iter_s",
                                    "rest_over_loglik"))
  })
  tab <- do.call(rbind, rows)
  print(tab, row.names = FALSE)
  quit(save = "no")
}

suppressPackageStartupMessages(library(morvane))
fields <- strsplit(case_arg, ",")[[1]]
what <- fields[1]
n <- as.numeric(fields[2])
p <- as.integer(fields[3])
chains <- as.integer(fields[4])
cores <- as.integer(fields[5])

status_mb <- function(pid = "self", key = "VmRSS") {
  s <- readLines(sprintf("/proc/%s/status", pid))
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", key, ":"), s, value = TRUE))) /
    1024
}
reset_peak <- function() writeLines("5", "/proc/self/clear_refs")

# A shell loop that records the largest total of the parent's resident size
# and its children's private pages while the run lasts.
start_poller <- function() {
  out <- tempfile()
  script <- sprintf(paste(
    "max=0; while kill -0 %d 2>/dev/null; do",
    "t=$(awk '/^VmRSS/ {print $2}' /proc/%d/status);",
    "for c in $(cat /proc/%d/task/*/children 2>/dev/null); do",
    "c2=$(awk '/^Private_(Clean|Dirty)/ {s += $2} END {print s + 0}' /proc/$c/smaps_rollup 2>/dev/null);",
    "t=$((t + ${c2:-0})); done;",
    "[ \"${t:-0}\" -gt \"$max\" ] && max=$t && echo $max > %s 2>/dev/null;",
    "sleep 0.02; done"), Sys.getpid(), Sys.getpid(), Sys.getpid(), out)
  system2("sh", c("-c", shQuote(script)), wait = FALSE)
  out
}

set.seed(1)
if (what == "sample") {
  X <- cbind("(Intercept)" = 1,
             matrix(rnorm(n * (p - 1)) / sqrt(p), n, p - 1,
                    dimnames = list(NULL, paste0("x", seq_len(p - 1)))))
  beta <- c(0.5, rnorm(p - 1) / 4)
  mu <- exp(drop(X %*% beta))
  y <- rpois(n, mu)
  rm(mu)
  # The posterior mode and curvature, found once here, outside the measured
  # calls, so that they sample the right posterior with the given proposal.
  found <- mh_sample(X, y, "poisson", n_draws = 1, burnin = 0)$proposal
  beta <- found$mode
  V <- found$V
  inputs <- list(X, y, V)
  # The compiled evaluator on the caller's matrix: the cost of one pass.
  loglik_once <- function() {
    morvane:::sampling_likelihood_cpp(X, beta, y, rep(1, n), rep(0, n), "poisson", 1, 1,
                                      FALSE)
  }
  run <- function(n_draws) {
    mh_sample(X, y, "poisson", mode = beta, V = V, n_draws = n_draws, burnin = 0,
              chains = chains, cores = cores, rw_scale = 0)
  }
} else {
  suppressPackageStartupMessages(library(mgcv))
  dat <- gamSim(1, n = n, dist = "poisson", scale = 0.2, verbose = FALSE)
  fit <- bam(y ~ s(x0) + s(x1) + s(x2) + s(x3), family = poisson, data = dat,
             discrete = TRUE)
  inputs <- list(dat, fit)
  run <- function(n_draws) {
    mh_gam(fit, n_draws = n_draws, burnin = 0, chains = chains, cores = cores,
           rw_scale = 0)
  }
}
inputs_mb <- as.numeric(object.size(inputs)) / 2^20
rm(inputs)

t_build <- NA
predict_peak <- NA
if (what == "gam") {
  # What mgcv's own predict() needs to make the model matrix, for comparison.
  invisible(gc())
  reset_peak()
  base <- status_mb()
  Xp <- stats::predict(fit, type = "lpmatrix")
  predict_peak <- status_mb(key = "VmHWM") - base
  rm(Xp)
  invisible(gc())
  # The call builds the model matrix itself; time that step and one
  # evaluation on it here, then drop it so that the run pays for it once.
  t_build <- system.time(inp <- mh_gam_inputs(fit))[["elapsed"]]
  X_mb <- as.numeric(object.size(inp$X)) / 2^20
  p <- ncol(inp$X)
  t_ll <- system.time(morvane:::sampling_likelihood_cpp(
    inp$X, coef(fit), inp$y, inp$weights, inp$offset, "poisson", 1, 1, FALSE))[["elapsed"]]
  rm(inp)
} else {
  X_mb <- as.numeric(object.size(X)) / 2^20
  t_ll <- system.time(loglik_once())[["elapsed"]]
}
invisible(gc())
reset_peak()
base <- status_mb()
poll <- if (cores > 1L) start_poller() else NULL
t_one <- system.time(res <- run(1L))[["elapsed"]]
rm(res) # a gam result holds its own model matrix
invisible(gc())
res <- run(1000L)
peak <- status_mb(key = "VmHWM")
if (!is.null(poll)) {
  Sys.sleep(0.1)
  if (file.exists(poll)) peak <- max(peak, as.numeric(readLines(poll)) / 1024)
}
draws_mb <- as.numeric(object.size(res$draws)) / 2^20
cat(sprintf("RESULT %s %g %d %d %d %.0f %.0f %.1f %.0f %.0f %.2f %.3f %.3f %.3f %.1f\n", what,
            n, p, chains, cores, X_mb, inputs_mb, draws_mb, predict_peak, peak - base,
            (peak - base) / X_mb,
            t_build, t_ll, t_one, (t_one - if (is.na(t_build)) 0 else t_build) / t_ll))
