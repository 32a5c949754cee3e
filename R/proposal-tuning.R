# Tuning the t proposal to the posterior at hand before a run: its degrees of
# freedom and a factor on the scale of V, chosen from a pilot batch of
# proposals by the importance-sampling efficiency of their weights pi / q.
#
# For an independence sampler the weights w = pi / q tell everything about
# the chain: it moves freely when they are nearly constant and sticks at the
# rare points where they are large. So the candidate proposals q are ranked
# by the effective sample size per draw of their importance weights,
#   ess(q) = (E_q w)^2 / E_q w^2 = (int pi)^2 / int pi^2 / q,
# and both integrals can be estimated for every candidate from one batch of
# draws from a reference density q0, E_q'[f] = E_q0[f q' / q0], without any
# further evaluation of the posterior. The reference is a mixture of t
# densities, from heavy-tailed to nearly normal: a single heavy-tailed one
# would itself be far from a posterior close to normal with many
# coefficients, and its weights would then tell nothing about the nearly
# normal candidates. Against a mixture of M parts the ratio q' / q0 of a
# candidate that is one of the parts is at most M, so the estimates of those
# candidates and of their neighbours are sound; a candidate whose ratios
# vary so much that the batch cannot judge it is left out, and so is one
# whose estimate of int pi^2 / q' rests on terms so heavy-tailed (Pareto
# k-hat above 1, where even their mean would be infinite) that the integral
# is infinite: a proposal with lighter tails than the posterior, whose few
# pilot draws in the tails would otherwise make it look good. (A k-hat of a
# few hundred terms is too noisy for a stricter limit, which would drop
# good candidates at random.)
#
# The chosen proposal then draws a second, smaller batch of its own, whose
# weights give its Pareto k-hat (the shape of the generalised Pareto fit to
# the largest weights, Zhang and Stephens' estimate as in Vehtari et al.'s
# Pareto-smoothed importance sampling) and its effective sample size as
# measured rather than estimated. A k-hat above 0.7 or an effective sample
# size near zero means that no t proposal fits this posterior well: the run
# says so before it starts, and switches the random walk on when the caller
# left that choice to it.
#
# Every random number of the pilot comes from the caller's stream, before
# the starts of the chains and their seeds, so set.seed() fixes the whole
# run.

# The candidates: degrees of freedom, and factors on the scale of V (its
# Cholesky factor times s, so V times s^2) when V is the package's own.
tuning_dfs <- c(3, 4, 5, 7, 10, 15, 20, 30, 50, 100, 300, 1000)
tuning_scales <- c(0.9, 1, 1.1, 1.25)

# The parts of the reference mixture, as (df, scale factor); the wider part
# covers the wider candidates when the scale is tuned.
pilot_parts <- function(tune_scale) {
  parts <- list(c(3, 1), c(15, 1), c(1000, 1))
  if (tune_scale) parts <- c(parts, list(c(10, 1.2)))
  parts
}

# Pilot sizes, (reference batch, check batch): a built-in family evaluates a
# batch in a few passes over the data; a log-likelihood written in R costs a
# call of it per draw, so its pilot is smaller.
pilot_sizes <- function(kind) {
  if (identical(kind, "builtin")) c(256L, 256L) else c(128L, 128L)
}

# Thresholds of a proposal that fits poorly: Vehtari et al.'s limit on k-hat
# beyond which importance weights are unreliable, and an effective sample
# size below 2 per cent of the check batch (about 5 draws of 256).
khat_limit <- 0.7
ess_floor <- 0.02

# Below this effective sample size per draw the t alone leaves the chain
# sticking for runs of draws, and a walk that the caller left to the
# package is switched on, without a warning: it costs a second evaluation
# per iteration, which such a chain makes up for (on a skewed binomial
# posterior and a poisson model with a random effect per subject it raised
# the smallest tail effective sample size by a third to a half,
# bench/bench-defaults.R).
rw_ess_limit <- 0.5

# Log density of the p-variate t with df degrees of freedom and scale
# matrix s^2 V, at points whose Mahalanobis distance under V from the centre
# is d, up to the log-determinant of V (the same for every candidate).
log_t_density <- function(d, p, df, s) {
  lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) - p * log(s) -
    (df + p) / 2 * log1p(d / (s^2 * df))
}

log_sum_exp <- function(x) {
  m <- max(x)
  if (!is.finite(m)) return(m)
  m + log(sum(exp(x - m)))
}

# Draws of the t with centre `mode`, scale factor R (V = R'R), df and scale
# factor s: the points as columns of a p x K matrix and their squared
# Mahalanobis distances under V. K * p normals, then K chi-squares.
pilot_draws <- function(mode, R, K, df, s) {
  p <- length(mode)
  z <- matrix(stats::rnorm(p * K), p, K)
  w <- stats::rchisq(K, df)
  f <- s * sqrt(df / w)
  list(B = mode + crossprod(R, z) * rep(f, each = p), d = colSums(z^2) * f^2)
}

# Kish's effective sample size per draw of the weights exp(lw).
ess_per_draw <- function(lw) {
  lw <- lw[is.finite(lw) | lw == -Inf]
  if (!length(lw) || !any(is.finite(lw))) return(0)
  w <- exp(lw - max(lw))
  sum(w)^2 / sum(w^2) / length(w)
}

# Pareto k-hat of the importance weights exp(lw): the shape of a
# generalised Pareto distribution fitted to the largest min(S / 5, 3 sqrt(S))
# weights above the next one, by Zhang and Stephens' (2009) posterior-mean
# estimate, shrunk towards 0.5 as in Vehtari et al.'s PSIS. NA when the tail
# has fewer than 5 distinct weights.
pareto_khat <- function(lw) {
  lw[is.na(lw)] <- -Inf
  S <- length(lw)
  M <- ceiling(min(0.2 * S, 3 * sqrt(S)))
  if (M < 5L || sum(is.finite(lw)) <= M) return(NA_real_)
  lw <- sort(lw)
  lmax <- lw[S]
  cutoff <- exp(lw[S - M] - lmax)
  x <- exp(lw[(S - M + 1L):S] - lmax) - cutoff
  if (!(x[M] > 0) || length(unique(x)) < 5L) return(NA_real_)
  gpd_shape(x)
}

# Zhang and Stephens' estimate of the shape of a generalised Pareto
# distribution from the exceedances x (ascending, positive), with their
# weakly informative prior, then shrunk towards 0.5 by 10 pseudo-draws.
gpd_shape <- function(x) {
  n <- length(x)
  m <- 30L + floor(sqrt(n))
  xstar <- x[max(1L, floor(n / 4 + 0.5))]
  theta <- 1 / x[n] + (1 - sqrt(m / (seq_len(m) - 0.5))) / 3 / xstar
  k <- rowMeans(log1p(-outer(theta, x)))
  l_theta <- n * (log(-theta / k) - k - 1)
  # w_j = 1 / sum_i exp(l_i - l_j)
  w_theta <- 1 / colSums(exp(outer(l_theta, l_theta, "-")))
  theta_hat <- sum(theta * w_theta)
  k <- mean(log1p(-theta_hat * x))
  (n * k + 10 * 0.5) / (n + 10)
}

# The pilot and the choice. `log_post(B)` gives the log posterior of the
# columns of the p x K matrix B (finite or -Inf); `tune_scale` says whether
# V may be scaled, and `kind` ("builtin" or "callback") sets the sizes. Returns
# list(df, scale, R, poor, record), where R is the scaled factor and
# `record` the summary that the result keeps as `tuning`.
tune_proposal <- function(log_post, mode, R, tune_scale, kind) {
  t0 <- proc.time()[[3L]]
  mode <- unname(mode)
  p <- length(mode)
  sizes <- pilot_sizes(kind)
  parts <- pilot_parts(tune_scale)
  M <- length(parts)
  per_part <- diff(round(seq(0, sizes[1L], length.out = M + 1L)))
  d <- numeric()
  B <- NULL
  for (j in seq_len(M)) {
    dr <- pilot_draws(mode, R, per_part[j], parts[[j]][1L], parts[[j]][2L])
    B <- cbind(B, dr$B)
    d <- c(d, dr$d)
  }
  lp <- log_post(B)
  lp[is.na(lp)] <- -Inf
  # The mixture's log density (equal parts) and the reference weights.
  lq_parts <- vapply(parts, function(pt) log_t_density(d, p, pt[1L], pt[2L]),
                     numeric(length(d)))
  lq0 <- apply(matrix(lq_parts, length(d)), 1L, log_sum_exp) - log(M)
  lw0 <- lp - lq0
  cand <- expand.grid(df = tuning_dfs, scale = if (tune_scale) tuning_scales else 1)
  # (int pi)^2 / int pi^2 / q', both from the reference draws, in logs:
  # 2 log mean(w0) - log mean(w0^2 q0 / q').
  lnum <- 2 * (log_sum_exp(lw0) - log(length(lw0)))
  cand$ess <- NA_real_
  cand$judged <- FALSE
  terms_of <- function(i) 2 * lw0 + lq0 - log_t_density(d, p, cand$df[i], cand$scale[i])
  for (i in seq_len(nrow(cand))) {
    lq <- log_t_density(d, p, cand$df[i], cand$scale[i])
    # The batch judges a candidate only when its draws, seen through the
    # ratios q' / q0, are not a handful of points.
    if (ess_per_draw(lq - lq0) < 0.1) next
    lden <- log_sum_exp(2 * lw0 + lq0 - lq) - log(length(lw0))
    cand$judged[i] <- TRUE
    cand$ess[i] <- if (is.finite(lnum)) min(1, exp(lnum - lden)) else 0
  }
  # The tails of the terms are checked only where they decide: from the
  # best estimate down until one passes, and among those nearly as good.
  infinite <- function(i) {
    k <- pareto_khat(terms_of(i))
    !is.na(k) && k > 1
  }
  for (i in order(-cand$ess)) {
    if (!cand$judged[i] || !infinite(i)) break
    cand$judged[i] <- FALSE
  }
  judged <- which(cand$judged)
  if (!length(judged)) judged <- which(cand$scale == 1)[1L] # nothing to judge by
  cand$ess[is.na(cand$ess)] <- 0
  # Within a few per cent of the best the estimates cannot tell the
  # candidates apart; the heavier tails and the wider scale are the safer.
  best <- max(cand$ess[judged])
  near <- judged[cand$ess[judged] >= 0.97 * best]
  near <- near[!vapply(near, function(i) cand$judged[i] && infinite(i), logical(1))]
  if (!length(near)) near <- judged[which.max(cand$ess[judged])]
  pick <- near[order(cand$df[near], -cand$scale[near])[1L]]
  chosen_df <- cand$df[pick]
  chosen_s <- cand$scale[pick]
  # The chosen proposal's own batch: its weights' k-hat and effective size.
  dr <- pilot_draws(mode, R, sizes[2L], chosen_df, chosen_s)
  lp2 <- log_post(dr$B)
  lp2[is.na(lp2)] <- -Inf
  lw <- lp2 - log_t_density(dr$d, p, chosen_df, chosen_s)
  khat <- pareto_khat(lw)
  ess <- ess_per_draw(lw)
  poor <- (!is.na(khat) && khat > khat_limit) || ess < ess_floor
  record <- list(df = chosen_df, scale = chosen_s, khat = khat, ess = ess,
                 poor = poor, evaluations = sum(sizes),
                 seconds = proc.time()[[3L]] - t0,
                 candidates = cand[cand$judged, c("df", "scale", "ess"), drop = FALSE])
  rownames(record$candidates) <- NULL
  list(df = chosen_df, scale = chosen_s, R = chosen_s * R, poor = poor, record = record)
}

# The front ends' step: with `df` NULL tunes df, and the scale of V when
# `tune_scale` (V was not the caller's); a `df` of the caller's turns the
# tuning off altogether, so that giving it reproduces an untuned run. It
# warns before the run when even the best t fits poorly, and switches the
# walk on when `rw_auto` (the caller left `rw_scale` to the package).
# Updates `ctl` (df, rw_scale) and returns list(ctl, R, V, tuning);
# `tuning` is NULL when nothing was tuned.
apply_tuning <- function(log_post, mode, V, R, ctl, df_auto, tune_scale, rw_auto, kind) {
  p <- length(mode)
  if (!df_auto) {
    if (rw_auto) ctl$rw_scale <- 0
    return(list(ctl = ctl, R = R, V = V, tuning = NULL))
  }
  tn <- tune_proposal(log_post, mode, R, tune_scale, kind)
  ctl$df <- tn$df
  walk <- tn$poor || tn$record$ess < rw_ess_limit
  if (rw_auto) ctl$rw_scale <- if (walk) default_rw_scale(p) else 0
  tn$record$rw_switched_on <- rw_auto && walk
  if (tn$poor) {
    warning(structure(class = c("morvane_tuning_warning", "warning", "condition"), list(
      message = sprintf(paste0(
        "No t proposal fits this posterior well: the best one found (df %s, scale factor ",
        "%s) has Pareto k-hat %s and an importance-sampling efficiency of %.3f per draw ",
        "in a pilot of %d draws, so the chain may stick at points the t reaches too ",
        "rarely. %s"),
        format(tn$df), format(tn$scale), format(round(tn$record$khat, 2)), tn$record$ess,
        pilot_sizes(kind)[2L],
        if (rw_auto) {
          "The random walk is switched on (rw_scale = 2.38^2/p) for this run."
        } else if (ctl$rw_scale > 0) {
          "The random walk you switched on will carry most of the moves."
        } else {
          "Switch the random walk on (rw_scale = NULL) or check the model."
        }),
      call = NULL)))
  }
  list(ctl = ctl, R = tn$R, V = tn$scale^2 * V, tuning = tn$record)
}

# The tuning line of print(): what was chosen, at what cost.
format_tuning <- function(tn) {
  sprintf(paste0("Proposal tuned by a pilot of %d draws (%.2f s): df %s, scale factor %s, ",
                 "importance-sampling efficiency %.2f per draw, Pareto k-hat %s%s\n"),
          tn$evaluations, tn$seconds, format(tn$df), format(tn$scale), tn$ess,
          if (is.na(tn$khat)) "NA" else format(round(tn$khat, 2)),
          if (isTRUE(tn$rw_switched_on)) "; the t alone fits poorly, so the walk is on" else "")
}

# `df = NULL` asks for the tuned degrees of freedom and `rw_scale = "auto"`
# for the walk off unless the tuning finds the t poor; both stand in for a
# valid value during the shared checks, and the tuning replaces them.
auto_controls <- function(df, rw_scale, move = "auto") {
  rw_auto <- is.character(rw_scale) && length(rw_scale) == 1L && identical(rw_scale, "auto")
  list(df = if (is.null(df)) 10 else df, df_auto = is.null(df),
       rw_scale = if (rw_auto) 0 else rw_scale, rw_auto = rw_auto, move = check_move(move))
}
