# Two studies of the sampler's defaults, on the posteriors of models fitted
# to real data sets.
#
# Without --check: effective draws per second for candidate fixed settings
# of `rw_scale` and `df` (several families, p from 6 to about 140, one
# skewed binomial posterior). Every cell is the smallest bulk effective
# sample size over the coefficients (posterior::ess_bulk) divided by the CPU
# seconds of the sampler, the median over a few seeds; the proposal is the
# posterior mode and inverse negative Hessian that mh_sample() finds itself.
#
# With --check: the default run as a user makes it (no settings at all),
# seed after seed, against the defaults before the proposal was tuned
# (one chain, df = 10, walk off, V as found): how many seeds give no mixing
# warning, the smallest bulk ESS per draw and per CPU second, and what the
# tuning chose; then exactly normal posteriors at p = 100 and 200.
#
#   Rscript bench/bench-defaults.R [--quick] [--draws=N] [--seeds=K]
#   Rscript bench/bench-defaults.R --check [--seeds=K] [--only=REGEX]
#
# Uses whatever morvane is first on .libPaths() (set R_LIBS to pick a copy).
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.numeric(sub("^[^=]*=", "", hit[[1]])) else default
}
quick <- "--quick" %in% args
check <- "--check" %in% args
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

if (check) {
  n_seeds <- arg_value("seeds", if (quick) 3 else 10)
  only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
  # The two models of the issue that started this study, simulated, and two
  # more real ones: a binomial posterior with one event in a factor level and a
  # poisson model with a random effect per subject.
  set.seed(20)
  sim <- gamSim(1, n = 2000, dist = "poisson", scale = 0.25, verbose = FALSE)
  gam_fits <- list(
    `poisson gamSim gam p=37` = gam(y ~ s(x0) + s(x1) + s(x2) + s(x3), family = poisson,
                                    data = sim, method = "REML"),
    `gaussian mcycle gam p=40` = gam(accel ~ s(times, k = 40), data = MASS::mcycle,
                                     method = "REML"),
    `poisson epil re-smooth p=64` = gam(y ~ lbase * trt + lage + V4 + s(subject, bs = "re"),
                                        family = poisson,
                                        data = transform(MASS::epil, subject = factor(subject)),
                                        method = "REML"),
    `Gamma Boston gam p=143` = gam(boston_f, family = Gamma(link = "log"), data = MASS::Boston,
                                   method = "REML"))
  set.seed(21)
  Xs <- cbind(1, matrix(rnorm(1000 * 19), 1000) / sqrt(20))
  sim_glm <- list(X = Xs, y = rpois(1000, exp(drop(Xs %*% rnorm(20, 0, 0.3)))),
                  family = "poisson", S = NULL, weights = NULL, offset = NULL, scale = 1,
                  theta = NULL)
  bw <- transform(MASS::birthwt, race = factor(race), ftv = factor(pmin(ftv, 4)))
  # ftv >= 4: five births, one of them of low weight.
  glm_models <- list(
    `poisson simulated p=20` = sim_glm,
    `poisson warpbreaks p=6` = models$`poisson warpbreaks p=6`,
    `nb quine p=11` = models$`nb quine p=11`,
    `poisson Insurance p=10` = models$`poisson Insurance p=10`,
    `binomial Pima (skewed) p=8` = models$`binomial Pima (skewed) p=8`,
    `binomial birthwt (one event in a level) p=10` =
      glm_model(low ~ age + lwt + race + smoke + ftv, bw, "binomial"))
  cases <- c(lapply(glm_models, function(m) list(kind = "glm", m = m)),
             lapply(gam_fits, function(f) list(kind = "gam", fit = f, m = gam_model(f))))
  if (length(only)) cases <- cases[grepl(only, names(cases))]

  min_ess <- function(r) {
    a <- as.array(r)
    min(apply(a, 3, function(m) if (all(m == m[1])) Inf else posterior::ess_bulk(m)))
  }
  # The run timed without the mixing check (which costs what summary()
  # costs); the check is made afterwards on the result.
  timed <- function(expr) {
    tuning_warned <- FALSE
    e0 <- proc.time()[[3L]]
    t0 <- cpu_seconds()
    r <- withCallingHandlers(expr, morvane_tuning_warning = function(w) {
      tuning_warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    secs <- max(cpu_seconds() - t0, 1e-3)
    elapsed <- max(proc.time()[[3L]] - e0, 1e-3)
    mixing <- 0L
    withCallingHandlers(warn_poor_mixing(r), morvane_mixing_warning = function(w) {
      mixing <<- mixing + 1L
      invokeRestart("muffleWarning")
    })
    ess <- min_ess(r)
    list(r = r, secs = secs, elapsed = elapsed, warned = mixing > 0L, tuning_warned = tuning_warned,
         ess_draw = ess / nrow(r$draws), ess_s = ess / secs)
  }
  old_opt <- options(morvane.warn_mixing = FALSE)
  rows <- list()
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    m <- cs$m
    # The proposal as found, before any tuning: the old defaults' proposal.
    found <- mh_sample(m$X, m$y, m$family, S = m$S, weights = m$weights, offset = m$offset,
                       scale = m$scale, theta = m$theta, n_draws = 1, burnin = 0,
                       chains = 1, df = 10, rw_scale = 0)
    mode0 <- if (cs$kind == "gam") mh_gam_inputs(cs$fit)$mode else found$proposal$mode
    V0 <- if (cs$kind == "gam") mh_gam_inputs(cs$fit)$V else found$proposal$V
    for (seed in seq_len(n_seeds)) {
      set.seed(seed)
      new <- timed(if (cs$kind == "gam") mh_gam(cs$fit) else {
        mh_sample(m$X, m$y, m$family, S = m$S, weights = m$weights, offset = m$offset,
                  scale = m$scale, theta = m$theta)
      })
      set.seed(seed)
      old <- timed(mh_sample(m$X, m$y, m$family, mode0, V0, S = m$S, weights = m$weights,
                             offset = m$offset, scale = m$scale, theta = m$theta,
                             chains = 1, df = 10, rw_scale = 0))
      tn <- new$r$tuning
      rows[[length(rows) + 1L]] <- data.frame(
        model = nm, p = ncol(m$X), seed = seed, new_ok = !new$warned, old_ok = !old$warned,
        new_ess_draw = new$ess_draw, old_ess_draw = old$ess_draw,
        ess_s_ratio = new$ess_s / old$ess_s, df = tn$df, scale = tn$scale,
        walk = isTRUE(tn$rw_switched_on), khat = tn$khat, tuning_warned = new$tuning_warned,
        accept = mean(new$r$accept), old_accept = old$r$accept,
        pilot_share = tn$seconds / new$elapsed)
    }
    cat(".")
  }
  cat("\n")
  tab <- do.call(rbind, rows)
  by_model <- split(tab, factor(tab$model, levels = unique(tab$model)))
  med <- function(x) stats::median(x)
  summary_tab <- do.call(rbind, lapply(by_model, function(d) data.frame(
    model = d$model[1], p = d$p[1],
    `no warning (new)` = sprintf("%d/%d", sum(d$new_ok), nrow(d)),
    `no warning (old)` = sprintf("%d/%d", sum(d$old_ok), nrow(d)),
    `ESS/draw new` = round(med(d$new_ess_draw), 3),
    `ESS/draw old` = round(med(d$old_ess_draw), 3),
    `ESS/s new/old` = round(med(d$ess_s_ratio), 2),
    `df chosen` = paste(unique(sort(d$df)), collapse = ","),
    `scale chosen` = paste(unique(sort(d$scale)), collapse = ","),
    walk = sprintf("%d/%d", sum(d$walk), nrow(d)),
    `k-hat` = round(med(d$khat), 2),
    `accept new` = round(med(d$accept), 2), `accept old` = round(med(d$old_accept), 2),
    `pilot share of time` = round(med(d$pilot_share), 3),
    check.names = FALSE)))
  old_w <- options(width = 250)
  cat(sprintf(paste0("\nDefault runs, %d seeds (new: 4 chains x 2000, tuned; old: 1 chain x 1000, ",
                     "df 10, walk off); medians over the seeds:\n"), n_seeds))
  print(summary_tab, row.names = FALSE)

  # Exactly normal posteriors: gaussian with the scale known, so mode and
  # covariance are exact and only the t's shape is at stake.
  cat("\nExactly normal posteriors (gaussian, scale known):\n")
  nrows <- list()
  for (p in c(10, 50, 100, 200)) {
    set.seed(p)
    n <- 4 * p
    X <- matrix(rnorm(n * p), n)
    y <- drop(X %*% rnorm(p)) + rnorm(n)
    for (seed in seq_len(min(n_seeds, 3))) {
      set.seed(seed)
      new <- timed(mh_sample(X, y, "gaussian"))
      set.seed(seed)
      old <- timed(mh_sample(X, y, "gaussian", chains = 1, df = 10, rw_scale = 0,
                             V = solve(crossprod(X))))
      nrows[[length(nrows) + 1L]] <- data.frame(
        p = p, new_ess_draw = new$ess_draw, old_ess_draw = old$ess_draw,
        ess_s_ratio = new$ess_s / old$ess_s, df = new$r$tuning$df,
        accept = mean(new$r$accept), old_accept = old$r$accept, new_ok = !new$warned)
    }
  }
  ntab <- do.call(rbind, nrows)
  print(do.call(rbind, lapply(split(ntab, ntab$p), function(d) data.frame(
    p = d$p[1], `min bulk ESS/draw new` = round(med(d$new_ess_draw), 3),
    `min bulk ESS/draw old (df 10)` = round(med(d$old_ess_draw), 3),
    `ESS/s new/old` = round(med(d$ess_s_ratio), 2),
    `df chosen` = paste(unique(d$df), collapse = ","),
    `accept new` = round(med(d$accept), 2), `accept old` = round(med(d$old_accept), 2),
    `no warning (new)` = sprintf("%d/%d", sum(d$new_ok), nrow(d)), check.names = FALSE))),
    row.names = FALSE)
  options(old_w)
  options(old_opt)
  quit(save = "no")
}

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
                   n_draws = n_draws, burnin = 300, df = df, rw_scale = rw_scale,
                   chains = 1)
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
  # The proposal as found (a given df turns the tuning off).
  prop <- mh_sample(m$X, m$y, m$family, S = m$S, weights = m$weights, offset = m$offset,
                    scale = m$scale, theta = m$theta, n_draws = 1, burnin = 0, chains = 1,
                    df = 10, rw_scale = 0)$proposal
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
