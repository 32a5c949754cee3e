# The joint posterior of a GAM's coefficients, log smoothing parameters and
# (gaussian, Gamma) log scale, from gam_smoothing_model() (mh_gam(smoothing
# = "sampled")). The state is (beta, rho, log phi); the chain's moves (the
# joint independence proposal, the walk of (rho, log phi) with the
# coefficients drawn anew, scaled by `rw_scale`, and the walk of rho given
# the coefficients) are in src/smoothing_bridge.cpp, with the proposal in
# `model$proposal`.

kind_smoothing <- list(
  segment = function(def, ch, burnin, n_draws, threads) {
    m <- def$model
    # The walk steps by the proposal's factor, so its scale undoes the width.
    smoothing_mh_cpp(m$joint, m$proposal, ch$state, n_draws, burnin, 1L,
                     def$rw_scale / m$width^2, m$rho_walk_scale, m$rho_sd)
  },
  log_posterior = function(model, B, threads) {
    smoothing_log_posterior_cpp(model$joint, B)[1L, ]
  },
  mode = function(model, threads) list(mode = model$joint_mode, V = model$joint_V),
  curvature = function(model, mode, threads) model$joint_V,
  pilot = "builtin",
  settings = function(model) {
    list(family = model$family, scale = NA_real_, theta = model$theta,
         aux = c(model$aux_name, model$rho_names))
  },
  finish = function(model, res) finish_smoothing(model, res),
  bad_start = paste0("; choose starting coefficients at which the model gives finite ",
                     "fitted values."),
  first_segment = 20
)

# The draws of log phi become those of the family's own parameter (sigma
# for gaussian fits, the shape for Gamma fits), as mh_glm() reports them.
finish_smoothing <- function(model, res) {
  res$aux <- c(model$aux_name, model$rho_names)
  if (!is.null(model$aux_name)) {
    u <- res$draws[, model$aux_name]
    res$draws[, model$aux_name] <- if (model$aux_name == "sigma") exp(u / 2) else exp(-u)
    res$settings$scale <- mean(exp(u))
  } else {
    res$settings$scale <- model$fixed_scale
  }
  res
}

# The result's `model`: the data, with the scale NA when it is sampled.
smoothing_result_model <- function(inp, model) {
  list(X = inp$X, y = inp$y, weights = inp$weights, offset = inp$offset,
       family = inp$family, scale = if (model$scale_kind > 0L) NA_real_ else model$fixed_scale,
       theta = model$theta)
}

# mh_gam(smoothing = "sampled") from its checked inputs.
mh_gam_sampled <- function(object, inp, prior, n_draws, burnin, thin, df, rw_scale, start,
                           chains, cores, cl, progress, threads, hang_seconds, call) {
  if (!inherits(prior, "morvane_smoothing_prior")) {
    stop_arg("`sp_prior` must be made by smoothing_prior(), not ", describe(prior), ".")
  }
  model <- gam_smoothing_model(object, inp, prior)
  p <- model$p
  d <- length(model$joint_mode)
  auto <- auto_controls(df, rw_scale)
  ctl <- check_controls(n_draws, burnin, thin, auto$df, auto$rw_scale, chains, d)
  exec <- check_execution(cores, cl, progress, hang_seconds, threads = check_threads(threads))
  exec <- resolve_threads(exec, ctl$chains)
  # The walk of (rho, log phi) with the coefficients drawn anew moves along
  # a smoothing parameter's marginal where the independence proposal misses
  # part of it; it is on unless switched off (bench/bench-smoothing.R).
  if (auto$rw_auto) ctl$rw_scale <- 2.38^2 / length(model$h_mode)
  tuning <- NULL
  width <- 1
  if (auto$df_auto) {
    pilot <- smoothing_pilot(model)
    ctl$df <- pilot$df
    width <- pilot$scale
    tuning <- pilot$record
  }
  # (the option: for the tests, a proposal of another width)
  model$width <- getOption("morvane.smoothing_width", width)
  model$proposal <- smoothing_proposal(model, ctl$df, model$width)
  # The walk of rho given the coefficients, which needs no pass over the
  # rows, helps gaussian fits and hurts others, so it is off but for the
  # bench.
  model$rho_walk_scale <- getOption("morvane.smoothing_rho_walk", 0) * 2.38^2 / model$m
  starts <- NULL
  if (!is.null(start)) {
    starts <- check_start(start, p, ctl$chains)
    starts <- lapply(starts, function(b) c(unname(b), model$h_mode))
  } else if (ctl$chains > 1L) {
    # Later chains start at draws of the proposal, which follow the funnel
    # between each smoothing parameter and its coefficients.
    # A draw at which the posterior is not finite (a failed factorisation)
    # is replaced by the mode.
    drawn <- smoothing_proposal_draws_cpp(model$joint, model$proposal, ctl$chains - 1L)$draws
    ok <- is.finite(smoothing_log_posterior_cpp(model$joint, drawn)[1L, ])
    starts <- c(list(model$joint_mode), lapply(seq_len(ctl$chains - 1L), function(k) {
      if (ok[k]) drawn[, k] else model$joint_mode
    }))
  }
  names <- c(names(inp$mode), model$rho_names, model$aux_name)
  given <- list(mode = NULL, V = NULL, R = NULL, tune_scale = FALSE)
  run_model(model, given, ctl, list(df_auto = FALSE, rw_auto = FALSE), exec, starts, names,
            call, extra = function(run) list(model = smoothing_result_model(inp, model)),
            after = function(run) list(tuning = tuning, smoothing = "sampled",
                                       sp_names = model$rho_names, sp_prior = prior))
}
