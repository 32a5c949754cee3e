# Every front end and kind of model against an installed reference build of
# the package: the same calls from the same seeds in two child processes,
# one per library, compared for identity of the draws, the acceptance
# rates, the result's element names, classes and settings, the proposal,
# the tuning's choice, the warnings, and the final .Random.seed; and the
# messages of the main refusals.
#
#   Rscript tools/compare-pipeline-ref.R REFERENCE_LIBRARY [NEW_LIBRARY]
#
# NEW_LIBRARY defaults to the first library on .libPaths(). Needs mgcv and
# MASS; the sharded calls start a PSOCK cluster of two nodes, whose
# workers load the package from the child's library.
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("give the reference library")
ref_lib <- normalizePath(args[[1]])
new_lib <- if (length(args) >= 2) normalizePath(args[[2]]) else .libPaths()[1]
data_file <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                  value = TRUE)[1L])),
                                     "compare-data.R"))

child_code <- '
suppressPackageStartupMessages(library(morvane))
options(morvane.parallel_seconds = 0)
source(DATA)
X <- model.matrix(~ x1 + x2 + g, d)
S <- diag(c(0, rep(0.5, 4)))
t_loglik <- function(beta, x, y) sum(dt(y - beta[1] - beta[2] * x, 4, log = TRUE))
gfit <- mgcv::gam(yp ~ s(x1, k = 6) + x2, data = d, family = poisson())
cl <- parallel::makePSOCKcluster(2)
sh <- shard_data(cl, X = X, y = d$yp, weights = w)
shg <- shard_data(cl, X = X, y = d$yg, rows = c(100, 200))
calls <- list(
  builtin_poisson = quote(mh_sample(X, d$yp, "poisson", S = S)),
  builtin_binomial_weights = quote(mh_sample(X, d$yb, binomial(), weights = w)),
  builtin_gaussian_scale = quote(mh_sample(X, d$yg, "gaussian", scale = 1.2)),
  builtin_nb_walk = quote(mh_sample(X, d$ynb, "nb", theta = 2, rw_scale = NULL)),
  builtin_given_mode_V = quote(mh_sample(X, d$yp, "poisson", mode = rep(0.1, 5),
                                         V = diag(0.01, 5), df = 8)),
  builtin_given_mode = quote(mh_sample(X, d$yp, "poisson", mode = rep(0.1, 5))),
  builtin_start_matrix = quote(mh_sample(X, d$yp, "poisson", chains = 2,
                                         start = matrix(0, 2, 5))),
  builtin_one_chain = quote(mh_sample(X, d$yp, "poisson", chains = 1)),
  builtin_threads = quote(mh_sample(X, d$yp, "poisson", threads = 2)),
  builtin_cores = quote(mh_sample(X, d$yp, "poisson", cores = 2)),
  builtin_threads_auto = quote(mh_sample(X, d$yp, "poisson", cores = 2, threads = "auto")),
  sampled_sigma = quote(mh_sample(X, d$yg, "gaussian", S = S)),
  sampled_shape = quote(mh_sample(X, d$ygam, "gamma")),
  sampled_sigma_given = quote(mh_sample(X, d$yg, "gaussian", mode = rep(0, 5),
                                        V = diag(0.02, 5), start = rep(0.1, 5))),
  sampled_sigma_threads = quote(mh_sample(X, d$yg, "gaussian", threads = 3)),
  loglik_init = quote(mh_sample_loglik(t_loglik, x = d$x1, y = d$yg, init = c(a = 0, b = 0))),
  loglik_given = quote(mh_sample_loglik(t_loglik, x = d$x1, y = d$yg, mode = c(a = 0.3, b = 0.4),
                                        V = diag(0.01, 2), chains = 1)),
  loglik_cores = quote(mh_sample_loglik(t_loglik, x = d$x1, y = d$yg, init = c(0, 0),
                                        cores = 2, S = diag(0.1, 2))),
  glm_gaussian = quote(mh_glm(yg ~ x1 + x2 + g, data = d)),
  glm_gaussian_weights = quote(mh_glm(yg ~ x1 + x2 + g, data = d, weights = w)),
  glm_poisson = quote(mh_glm(yp ~ x1 + x2 + g, data = d, family = poisson())),
  glm_binomial = quote(mh_glm(yb ~ x1 + x2 + g, data = d, family = binomial())),
  glm_gamma = quote(mh_glm(ygam ~ x1 + x2 + g, data = d, family = Gamma(link = "log"))),
  glm_nb = quote(mh_glm(ynb ~ x1 + x2 + g, data = d, family = "nb", threads = 2)),
  glm_nb_fixed = quote(mh_glm(ynb ~ x1 + x2 + g, data = d,
                              family = MASS::negative.binomial(2))),
  glm_qr = quote(mh_glm(yp ~ x1 + x2 + g, data = d, family = poisson(), QR = TRUE)),
  glm_cores = quote(mh_glm(yp ~ x1 + x2, data = d, family = poisson, cores = 2, df = 9)),
  gam = quote(mh_gam(gfit)),
  sharded_poisson = quote(mh_sample(sh, family = "poisson", S = S)),
  sharded_poisson_walk = quote(mh_sample(sh, family = "poisson", rw_scale = 0.2, df = 6)),
  sharded_sigma = quote(mh_sample(shg, family = "gaussian", threads = "auto")),
  sharded_sigma_given = quote(mh_sample(shg, family = "gaussian", mode = rep(0, 5),
                                        V = diag(0.02, 5)))
)
strip <- function(fit) {
  tn <- fit$tuning
  if (!is.null(tn)) tn$seconds <- NULL
  st <- fit$settings
  list(draws = fit$draws, accept = fit$accept, rw_accept = fit$rw_accept,
       names = names(fit), class = class(fit), settings = st, proposal = fit$proposal,
       tuning = tn, aux = fit$aux, diagnostics = unclass(fit$diagnostics),
       model_names = names(fit$model), shards = fit$shards)
}
res <- lapply(calls, function(cl) {
  if (grepl("^mh_sample\\\\(sh", deparse(cl)[1])) cl$n_draws <- 300L else cl$n_draws <- 600L
  set.seed(11)
  warned <- character()
  fit <- withCallingHandlers(eval(cl), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  c(strip(fit), list(warnings = warned, seed = .Random.seed))
})
refusals <- list(
  bad_family = quote(mh_sample(X, d$yp, "weibull")),
  bad_V = quote(mh_sample(X, d$yp, "poisson", V = diag(-1, 5))),
  factor_y = quote(mh_sample(X, g, "poisson")),
  bad_start = quote(mh_sample(X, d$yp, "poisson", start = rep(1e3, 5), chains = 1)),
  glm_bad_start = quote(mh_glm(ygam ~ x1, data = d, family = Gamma(link = "log"),
                               start = c(1e6, 1e6, 0), chains = 1)),
  glm_formula = quote(mh_glm("y", data = d)),
  glm_family = quote(mh_glm(yg ~ x1, data = d, family = "weibull")),
  glm_mode_length = quote(mh_glm(yg ~ x1, data = d, mode = 1:2)),
  loglik_no_init = quote(mh_sample_loglik(t_loglik, x = d$x1, y = d$yg)),
  loglik_bad_start = quote(mh_sample_loglik(function(b) -Inf, mode = 0, V = matrix(1),
                                            chains = 1)),
  sharded_y = quote(mh_sample(sh, d$yp, "poisson")),
  sharded_family = quote(mh_sample(sh, family = "gamma", scale = 1)),
  not_concave = quote(mh_sample(cbind(X, X[, 2]), d$yp, "poisson")),
  glm_gamma_link = quote(mh_glm(ygam ~ x1, data = d, family = Gamma)),
  glm_nb_link = quote(mh_glm(ynb ~ x1, data = d, family = MASS::negative.binomial(2, "sqrt"))),
  glm_gamma_response = quote(mh_glm(yg ~ x1, data = d, family = "Gamma")),
  shard_gamma_response = quote(mh_sample(shg, family = "gamma"))
)
# What mh_glm() makes of every name and object a family may be given as.
families <- lapply(c("gaussian", "poisson", "binomial", "Gamma", "gamma", "nb", "neg_binomial_2",
                     "negbin", "negative.binomial"), function(nm) {
  f <- morvane:::glm_family(nm)
  c(f[c("family", "aux", "theta")], list(object = class(f$object), name = f$object$family))
})
msgs <- lapply(refusals, function(cl) {
  set.seed(3)
  tryCatch({
    suppressWarnings(eval(cl))
    "no error"
  }, error = function(e) {
    # a node is named by its process id, which differs from run to run
    c(class(e)[1], gsub("process [0-9]+", "process N", conditionMessage(e)))
  })
})
parallel::stopCluster(cl)
saveRDS(list(res = res, msgs = msgs, families = families), OUT)
'

child <- function(lib) {
  out <- tempfile(fileext = ".rds")
  f <- tempfile(fileext = ".R")
  code <- sub("OUT)", sprintf('"%s")', out), child_code, fixed = TRUE)
  writeLines(sub("DATA)", sprintf('"%s")', data_file), code, fixed = TRUE), f)
  # The cluster's workers find the same library through R_LIBS.
  status <- system2(file.path(R.home("bin"), "Rscript"), f, env = paste0("R_LIBS=", lib))
  if (status != 0) stop("the child on ", lib, " failed")
  readRDS(out)
}

old <- child(ref_lib)
new <- child(new_lib)
fields <- c("draws", "accept", "rw_accept", "names", "class", "settings", "proposal",
            "tuning", "aux", "diagnostics", "model_names", "shards", "warnings", "seed")
tab <- do.call(rbind, lapply(names(old$res), function(nm) {
  a <- old$res[[nm]]
  b <- new$res[[nm]]
  same <- vapply(fields, function(f) identical(a[[f]], b[[f]]), logical(1))
  data.frame(call = nm, draws = nrow(a$draws), identical = all(same),
             differs = paste(fields[!same], collapse = " "))
}))
msg_same <- vapply(names(old$msgs), function(nm) identical(old$msgs[[nm]], new$msgs[[nm]]),
                   logical(1))
cat(sprintf("reference: %s\nnew: %s\n", ref_lib, new_lib))
print(tab, row.names = FALSE)
print(data.frame(refusal = names(msg_same), identical = msg_same,
                 message = vapply(new$msgs, function(m) substr(m[length(m)], 1L, 60L), "")),
      row.names = FALSE)
for (nm in names(msg_same)[!msg_same]) {
  cat("\n", nm, ":\n  old: ", paste(old$msgs[[nm]], collapse = " | "),
      "\n  new: ", paste(new$msgs[[nm]], collapse = " | "), "\n", sep = "")
}
families_same <- identical(old$families, new$families)
cat("family names and objects identical:", families_same, "\n")
ok <- all(tab$identical) && all(msg_same) && families_same
cat(if (ok) "all identical\n" else "DIFFERENCES\n")
