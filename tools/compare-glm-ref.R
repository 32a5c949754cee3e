# The glm and sampled-scale paths against an installed reference build of
# the package: the same calls from the same seeds in two child processes,
# one per library, and per call the largest difference of the draws over
# the first iterations and whether every accept decision is the same.
#
#   Rscript tools/compare-glm-ref.R REFERENCE_LIBRARY [NEW_LIBRARY] [iterations]
#
# NEW_LIBRARY defaults to the first library on .libPaths(). The glm
# posterior's log-likelihood is summed exactly on the new build and with a
# running double on the old, so the draws may differ by rounding only: the
# decisions must agree and the draws within 1e-8.
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("give the reference library")
ref_lib <- normalizePath(args[[1]])
new_lib <- if (length(args) >= 2) normalizePath(args[[2]]) else .libPaths()[1]
iterations <- if (length(args) >= 3) as.integer(args[[3]]) else 400L
data_file <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                  value = TRUE)[1L])),
                                     "compare-data.R"))

child <- function(lib, out) {
  code <- sprintf('
    suppressPackageStartupMessages(library(morvane, lib.loc = "%s"))
    n_draws <- %d
    source("%s")
    calls <- list(
      glm_gaussian = quote(mh_glm(yg ~ x1 + x2 + g, data = d)),
      glm_gaussian_weights = quote(mh_glm(yg ~ x1 + x2 + g, data = d, weights = w)),
      glm_poisson = quote(mh_glm(yp ~ x1 + x2 + g, data = d, family = poisson())),
      glm_binomial = quote(mh_glm(yb ~ x1 + x2 + g, data = d, family = binomial())),
      glm_gamma = quote(mh_glm(ygam ~ x1 + x2 + g, data = d, family = Gamma(link = "log"))),
      glm_nb = quote(mh_glm(ynb ~ x1 + x2 + g, data = d, family = "nb")),
      glm_nb_fixed = quote(mh_glm(ynb ~ x1 + x2 + g, data = d,
                                  family = MASS::negative.binomial(2))),
      sample_sigma = quote(mh_sample(model.matrix(~ x1 + x2 + g, d), d$yg, "gaussian",
                                     S = diag(0.1, 5))),
      sample_shape = quote(mh_sample(model.matrix(~ x1 + x2 + g, d), d$ygam, "gamma"))
    )
    res <- lapply(calls, function(cl) {
      cl$n_draws <- n_draws
      cl$burnin <- 0L
      cl$chains <- 2L
      set.seed(11)
      fit <- suppressWarnings(eval(cl))
      # mh_sample() with a sampled scale keeps no proposal in its result.
      list(draws = fit$draws, accept = fit$accept,
           mode = if (is.null(fit$proposal)) NA else fit$proposal$mode,
           V = if (is.null(fit$proposal)) NA else fit$proposal$V, seed = .Random.seed)
    })
    saveRDS(res, "%s")', lib, iterations, data_file, out)
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  status <- system2(file.path(R.home("bin"), "Rscript"), f)
  if (status != 0) stop("the child on ", lib, " failed")
  readRDS(out)
}

old <- child(ref_lib, tempfile(fileext = ".rds"))
new <- child(new_lib, tempfile(fileext = ".rds"))
# An accept decision shows in the draws: the state moves or it does not.
moves <- function(d) abs(diff(d)) > 0
tab <- do.call(rbind, lapply(names(old), function(nm) {
  a <- old[[nm]]
  b <- new[[nm]]
  data.frame(call = nm, draws = nrow(a$draws),
             mode_diff = signif(max(abs(a$mode - b$mode)), 3),
             V_diff = signif(max(abs(a$V - b$V)), 3),
             draws_diff = signif(max(abs(a$draws - b$draws)), 3),
             same_decisions = identical(moves(a$draws), moves(b$draws)),
             same_seed = identical(a$seed, b$seed))
}))
cat(sprintf("reference: %s\nnew: %s\n", ref_lib, new_lib))
print(tab, row.names = FALSE)
ok <- all(tab$same_decisions) && all(tab$draws_diff <= 1e-8)
cat(if (ok) "same decisions, draws within 1e-8\n" else "DIFFERENCES beyond rounding\n")
