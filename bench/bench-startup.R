# The whole mh_glm() call of two builds of the package, one run: what does
# a change to the set-up (model frame, priors, mode search, curvature,
# pilot, forking) save, and are the draws still the same?
#
#   Rscript bench/bench-startup.R REFERENCE_LIBRARY [NEW_LIBRARY] [--reps=N] [--levels=L,...]
#
# NEW_LIBRARY defaults to the first library on .libPaths(). Each case runs
# in a fresh Rscript per build and repetition, the builds alternating, and
# reports the median elapsed seconds of the call (after a warm-up call in
# the same process), their ratio, and whether the draws, the acceptance
# rates, the proposal and the final .Random.seed were identical. The cases:
#   logistic  50,000 rows, 9 coefficients, 4 chains, cores = 4 (the call of
#             bench-glm.R --large);
#   levels    y ~ g, g a factor of L levels with 2 rows each, gaussian and
#             poisson, 20 draws of one chain: the start-up of a many-level
#             model (1,000 levels by default; 3,000 take half a minute, most of it
#             dense p x p work beyond the mode search).
args <- commandArgs(trailingOnly = TRUE)
libs <- args[!grepl("^--", args)]
if (!length(libs)) stop("give the reference library")
ref_lib <- normalizePath(libs[[1]])
new_lib <- if (length(libs) >= 2) normalizePath(libs[[2]]) else .libPaths()[1]
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1L]) else default
}
reps <- as.integer(opt("reps", "3"))
levels <- as.integer(strsplit(opt("levels", "1000"), ",")[[1]])

child_code <- '
suppressPackageStartupMessages(library(morvane))
case <- CASE
if (case$name == "logistic") {
  set.seed(7)
  n <- 50000
  d <- data.frame(matrix(rnorm(n * 8), n))
  eta <- drop(as.matrix(d) %*% seq(-0.4, 0.4, length.out = 8)) - 0.5
  d$y <- rbinom(n, 1, plogis(eta))
  call <- quote(mh_glm(y ~ ., data = d, family = binomial(), chains = 4, cores = 4))
  warm <- quote(mh_glm(y ~ ., data = d[1:500, ], family = binomial(), chains = 1, n_draws = 100))
} else {
  set.seed(3)
  L <- case$levels
  g <- factor(rep(seq_len(L), each = 2))
  y <- if (case$family == "gaussian") rnorm(2 * L) + as.integer(g) %% 3 else {
    rpois(2 * L, exp(rnorm(L, 0, 0.5)[g] + 0.5))
  }
  call <- bquote(mh_glm(y ~ g, family = .(case$family), n_draws = 20, burnin = 0, chains = 1))
  warm <- bquote(mh_glm(y ~ g, data = data.frame(y = y[1:40], g = factor(g[1:40])),
                        family = .(case$family), n_draws = 20, chains = 1))
}
invisible(suppressWarnings(eval(warm)))
invisible(gc())
set.seed(1)
t0 <- proc.time()[["elapsed"]]
fit <- suppressWarnings(eval(call))
seconds <- proc.time()[["elapsed"]] - t0
saveRDS(list(seconds = seconds, draws = fit$draws, accept = fit$accept,
             rw_accept = fit$rw_accept, proposal = fit$proposal, seed = .Random.seed), OUT)
'

run_child <- function(lib, case) {
  f <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(sub("OUT", deparse(out), sub("CASE", paste(deparse(case), collapse = " "),
                                          child_code, fixed = TRUE), fixed = TRUE), f)
  status <- system2(file.path(R.home("bin"), "Rscript"), f, env = paste0("R_LIBS=", lib))
  if (status != 0) stop("the child on ", lib, " failed")
  readRDS(out)
}

cases <- c(list(list(name = "logistic")),
           unlist(lapply(levels, function(L) {
             lapply(c("gaussian", "poisson"), function(fam) {
               list(name = sprintf("levels %d %s", L, fam), levels = L, family = fam)
             })
           }), recursive = FALSE))
cat(sprintf("%d cores, load average %s; %d repetitions, alternating builds\n",
            parallel::detectCores(), paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                                           collapse = " "), reps))
rows <- lapply(cases, function(case) {
  t_ref <- t_new <- numeric(reps)
  same <- TRUE
  for (r in seq_len(reps)) {
    order <- if (r %% 2) c("ref", "new") else c("new", "ref")
    got <- list()
    for (b in order) got[[b]] <- run_child(if (b == "ref") ref_lib else new_lib, case)
    t_ref[r] <- got$ref$seconds
    t_new[r] <- got$new$seconds
    fields <- c("draws", "accept", "rw_accept", "proposal", "seed")
    same <- same && identical(got$ref[fields], got$new[fields])
  }
  data.frame(case = case$name, reference_s = signif(median(t_ref), 3),
             new_s = signif(median(t_new), 3), speedup = signif(median(t_ref / t_new), 3),
             identical = same)
})
print(do.call(rbind, rows), row.names = FALSE)
