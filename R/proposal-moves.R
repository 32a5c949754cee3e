# The chain's move: the t proposal (with the walk the tuning may add), or
# Hamiltonian trajectories preconditioned by V, whose acceptance holds up
# as the number of coefficients grows where the independence t's collapses.
#
# The t's pilot (R/proposal-tuning.R) already measures how well the best t
# fits: its importance-sampling efficiency per draw. Where that is at least
# `hmc_ess_limit` the t stays: an independence draw costs one evaluation of
# the log posterior, batched with others in a pass over the data, while a
# trajectory costs `steps` evaluations of the log posterior with its
# gradient, each about two passes. Below it the t's chain sticks for long
# runs of draws (on random intercepts with hundreds of levels it accepts a
# few per cent of its proposals), and a trajectory's effective draws are
# worth their cost (bench/bench-dimension.R).
#
# The trajectories run in the coordinates x with beta = mode + R'x, where
# the posterior is close to a standard normal. Their length in those
# coordinates is about `hmc_trajectory`: near pi / 2 a leapfrog trajectory
# carries a standard normal's point to a nearly independent one. The step
# size is tuned by a pilot of short runs from a draw of N(mode, V), so that
# the mean acceptance probability is near `hmc_target_accept`; the last
# state of the pilot starts the first chain, since a chain started at the
# mode itself (where every coordinate's oscillation has the same phase)
# makes energy errors that add up over the coordinates and may never
# accept. Every random number comes from the caller's stream, after the
# t's pilot and before the starts of the other chains.

hmc_ess_limit <- 0.1
hmc_trajectory <- 1.5
hmc_target_accept <- 0.8
# Pilot rounds of `hmc_pilot_iterations` trajectories each, at most.
hmc_pilot_rounds <- 6L
hmc_pilot_iterations <- 16L

moves <- c("auto", "t", "hmc")

# `move` as the caller gave it: "auto" (the pilot decides), "t" or "hmc".
check_move <- function(move) {
  if (!(is.character(move) && length(move) == 1L && !is.na(move) && move %in% moves)) {
    stop_arg("`move` must be one of \"auto\", \"t\" or \"hmc\".")
  }
  move
}

# The leapfrog steps of a trajectory of about hmc_trajectory with steps of
# size `step`, at most hmc_max_steps: a posterior so far from its normal
# approximation that the pilot shrinks the step that much gets shorter
# trajectories rather than unbounded ones.
hmc_max_steps <- 100L
hmc_steps <- function(step) as.integer(min(hmc_max_steps, max(1, ceiling(hmc_trajectory / step))))

# The move of a run. `tuned` is apply_tuning()'s result and `prop` the
# proposal before it (its R is the factor of V unscaled). Returns `ctl`
# with `move` ("t" or "hmc") and, for "hmc", `step`, `steps` and `rw_scale`
# 0, together with the R the chain uses, the pilot's record (NULL for the
# t) and the state the first chain may start from (NULL: its default).
choose_move <- function(kind, model, move, prop, tuned, threads) {
  ctl <- tuned$ctl
  t_move <- list(ctl = c(ctl, list(move = "t")), R = tuned$R, record = NULL, start = NULL)
  if (identical(move, "t")) return(t_move)
  if (is.null(kind$hmc)) {
    if (identical(move, "hmc")) {
      stop_arg("`move = \"hmc\"` is available for the built-in families with a fixed scale ",
               "only; use move = \"t\" or \"auto\".")
    }
    return(t_move)
  }
  if (identical(move, "auto")) {
    tn <- tuned$tuning
    if (is.null(tn) || !(isTRUE(tn$poor) || tn$ess < hmc_ess_limit)) return(t_move)
  }
  pilot <- tune_hmc_step(kind, model, prop$mode, prop$R, threads)
  ctl$move <- "hmc"
  ctl$step <- pilot$record$step
  ctl$steps <- pilot$record$steps
  ctl$rw_scale <- 0
  list(ctl = ctl, R = prop$R, record = pilot$record, start = pilot$start)
}

# The pilot of the Hamiltonian step size: rounds of short runs, each from
# where the last ended, scaling the step by the distance of the mean
# acceptance probability from its target, until it is within 0.1 of it.
tune_hmc_step <- function(kind, model, mode, R, threads) {
  t0 <- proc.time()[[3L]]
  mode <- unname(as.double(mode))
  p <- length(mode)
  step <- min(1, 1.5 * p^-0.25)
  state <- mode + drop(crossprod(R, stats::rnorm(p)))
  evaluations <- 0
  for (round in seq_len(hmc_pilot_rounds)) {
    steps <- hmc_steps(step)
    out <- kind$hmc(model, R, state, hmc_pilot_iterations, step, steps, threads)
    evaluations <- evaluations + hmc_pilot_iterations * steps
    state <- out$bs[nrow(out$bs), ]
    prob <- attr(out, "mean_accept_prob")
    if (abs(prob - hmc_target_accept) <= 0.1) break
    if (round < hmc_pilot_rounds) step <- step * exp(2 * (prob - hmc_target_accept))
  }
  list(start = state,
       record = list(move = "hmc", step = step, steps = hmc_steps(step), accept_prob = prob,
                     hmc_evaluations = evaluations, hmc_seconds = proc.time()[[3L]] - t0))
}

# Starts the caller gave, moved by a few trajectories of a quarter of the
# step (and four times the steps) before the chains begin. From a point as
# central as the mode every coordinate's trajectory starts in the same
# phase, and the energy error of the leapfrog steps, about step^2 / 8 per
# coordinate, adds up over them: with 500 coefficients a chain started at
# the mode stayed there for over 300 iterations. A quarter of the step
# makes that error a sixteenth, and a few such trajectories reach typical
# points, from which the tuned step works. A start where the log posterior
# is not finite is left for the chain to refuse with its own message. The
# trajectories draw from the caller's stream, after the pilot, so the run
# stays reproducible from set.seed() whatever the chains' cores and
# segments.
hmc_settle_iterations <- 10L

settle_hmc_starts <- function(kind, model, R, starts, ctl, threads) {
  lapply(starts, function(b) {
    if (!is.finite(kind$log_posterior(model, matrix(as.double(b)), threads))) return(b)
    out <- kind$hmc(model, R, as.double(b), hmc_settle_iterations, ctl$step / 4,
                    min(hmc_max_steps, 4L * ctl$steps), threads)
    stats::setNames(out$bs[nrow(out$bs), ], names(b))
  })
}

# The pilot's record with the move's added: what the result keeps as
# `tuning`.
move_record <- function(tuning, chosen) {
  if (is.null(chosen$record)) {
    if (!is.null(tuning)) tuning$move <- "t"
    return(tuning)
  }
  c(if (is.null(tuning)) list() else tuning, chosen$record)
}

# The tuning line of print() for the Hamiltonian move.
format_hmc_tuning <- function(tn) {
  sprintf(paste0("Hamiltonian moves (the t fits poorly): %d leapfrog steps of %.3g, mean ",
                 "acceptance probability %.2f in a pilot of %d gradient evaluations (%.2f s)\n"),
          as.integer(tn$steps), tn$step, tn$accept_prob, as.integer(tn$hmc_evaluations),
          tn$hmc_seconds)
}
