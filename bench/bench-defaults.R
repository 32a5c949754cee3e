# Effective draws per second of the sampler for candidate defaults of
# `rw_scale` and `df`, on the posteriors of models fitted to real data sets
# (several families, p from 6 to about 140, one skewed binomial posterior).
# Every cell is the smallest bulk effective sample size over the
# coefficients (posterior::ess_bulk) divided by the CPU seconds of the
# sampler, the median over a few seeds; the proposal is the posterior mode
# and inverse negative Hessian that mh_sample() finds itself.
#
#   Rscript bench/bench-defaults.R [--quick] [--draws=N] [--seeds=K]
#
# Uses whatever morvane is first on .libPaths() (set R_LIBS to pick a copy).
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[[1]])) else default
}
quick <- "--quick" %in% args
n_draws <- arg_value("draws", if (quick) 1500 else 4000)
n_seeds <- arg_value("seeds", if (quick) 2 else 3)

suppressPackageStartupMessages({
  library(morvane)
  library(mgcv)
})
if (!requireNamespace("posterior", quietly = TRUE)) stop("This script needs posterior.")

cpu_seconds <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}

# Each model: X, y, family, S, weights, offset, scale, theta.
glm_model <- function(formula, data, family, theta = NULL) {
  mf <- model.frame(formula, data)
  X <- model.matrix(formula, mf)
  list(X = X, y = as.numeric(model.response(mf)), family = family,
       S = NULL, weights = NULL, offset = if (is.null(model.offset(mf))) NULL else model.offset(mf),
       scale = 1, theta = theta)
}
gam_model <- function(fit) {
  inp <- mh_gam_inputs(fit)
  inp[c("X", "y", "family", "S", "weights", "offset", "scale", "theta")]
}

models <- list()
models$`poisson warpbreaks p=6` <- glm_model(breaks ~ wool * tension, warpbreaks, "poisson")
quine_f <- Days ~ Eth + Sex + Age + Lrn + Eth:Age
quine_theta <- MASS::glm.nb(quine_f, data = MASS::quine)$theta
models$`nb quine p=11` <- glm_model(quine_f, MASS::quine, "nb", theta = quine_theta)
models$`poisson Insurance p=10` <- glm_model(
  Claims ~ District + Group + Age + offset(log(Holders)),
  transform(MASS::Insurance, Group = factor(Group, ordered = FALSE),
            Age = factor(Age, ordered = FALSE)), "poisson")
# 40 of the 200 women of Pima.tr: with 8 coefficients the posterior is
# visibly skewed.
pima <- MASS::Pima.tr[seq(1, 200, by = 5), ]
pima$type <- as.numeric(pima$type == "Yes")
models$`binomial Pima (skewed) p=8` <- glm_model(type ~ ., pima, "binomial")
models$`gaussian mcycle gam p=40` <- gam_model(
  gam(accel ~ s(times, k = 40), data = MASS::mcycle, method = "REML"))
boston_f <- medv ~ chas + rad + s(crim, k = 15) + s(indus, k = 15) + s(nox, k = 15) +
  s(rm, k = 15) + s(age, k = 15) + s(dis, k = 15) + s(tax, k = 15) + s(ptratio, k = 15) +
  s(black, k = 15) + s(lstat, k = 15)
models$`Gamma Boston gam p=143` <- gam_model(
  gam(boston_f, family = Gamma(link = "log"), data = MASS::Boston, method = "REML"))

# Candidates: the walk off, the old fixed factor, and multiples of 2.38^2/p;
# df of the t proposal.
rw_rules <- list(
  "off" = function(p) 0,
  "0.25 fixed" = function(p) 0.25,
  "0.25 * 2.38^2/p" = function(p) 0.25 * 2.38^2 / p,
  "0.5 * 2.38^2/p" = function(p) 0.5 * 2.38^2 / p,
  "1 * 2.38^2/p" = function(p) 2.38^2 / p,
  "2 * 2.38^2/p" = function(p) 2 * 2.38^2 / p
)
dfs <- c(4, 10, 20, 30)

ess_per_second <- function(m, prop, rw_scale, df, seed) {
  set.seed(seed)
  t0 <- cpu_seconds()
  res <- mh_sample(m$X, m$y, m$family, prop$mode, prop$V, S = m$S, weights = m$weights,
                   offset = m$offset, scale = m$scale, theta = m$theta,
                   n_draws = n_draws, burnin = 300, df = df, rw_scale = rw_scale)
  secs <- max(cpu_seconds() - t0, 1e-3)
  ess <- min(apply(res$draws, 2, posterior::ess_bulk))
  c(ess_s = ess / secs, accept = res$accept,
    rw_accept = if (rw_scale > 0) res$rw_accept else NA)
}

cat(sprintf("draws per run %d, seeds %d; cells: min bulk ESS per CPU second (median)\n",
            n_draws, n_seeds))
all_rows <- list()
for (mn in names(models)) {
  m <- models[[mn]]
  p <- ncol(m$X)
  prop <- mh_sample(m$X, m$y, m$family, S = m$S, weights = m$weights, offset = m$offset,
                    scale = m$scale, theta = m$theta, n_draws = 1, burnin = 0)$proposal
  for (df in dfs) {
    for (rn in names(rw_rules)) {
      rw <- rw_rules[[rn]](p)
      cells <- sapply(seq_len(n_seeds), function(s) ess_per_second(m, prop, rw, df, s))
      all_rows[[length(all_rows) + 1L]] <- data.frame(
        model = mn, p = p, df = df, rw = rn, ess_s = median(cells["ess_s", ]),
        accept = median(cells["accept", ]), rw_accept = median(cells["rw_accept", ]))
    }
  }
  cat(".")
}
cat("\n")
tab <- do.call(rbind, all_rows)

# Per model, each candidate relative to the model's best candidate; the
# summary columns are the geometric mean and the smallest of those ratios
# over the models. A default must not fail badly on any model, so the table
# is sorted by the smallest.
tab$ratio <- ave(tab$ess_s, tab$model, FUN = function(x) x / max(x))
wide <- reshape(tab[c("model", "df", "rw", "ratio")], idvar = c("df", "rw"),
                timevar = "model", direction = "wide")
names(wide) <- sub("^ratio\\.", "", names(wide))
ratios <- as.matrix(wide[-(1:2)])
wide$`geo. mean` <- exp(rowMeans(log(ratios)))
wide$worst <- apply(ratios, 1, min)
wide <- wide[order(-wide$worst), ]
old <- options(width = 200)
cat("\nESS/s relative to the best setting of each model (1 = best):\n")
print(format(wide, digits = 2), row.names = FALSE)
cat("\nAcceptance rates at df = 10 (t proposal / random walk):\n")
acc <- tab[tab$df == 10, c("model", "rw", "accept", "rw_accept", "ess_s")]
acc$ess_s <- round(acc$ess_s)
print(format(acc, digits = 2), row.names = FALSE)
options(old)
