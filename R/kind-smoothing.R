# The joint posterior of a GAM's coefficients, log smoothing parameters and
# (gaussian, Gamma) log scale, from gam_smoothing_model() (mh_gam(smoothing
# = "sampled")). The state is (beta, rho, log phi); the chain's moves (the
# joint independence proposal, the walk of (rho, log phi) with the
# coefficients drawn anew, the walk of rho given the coefficients) are in
# src/smoothing_bridge.cpp, with the proposal in `model$proposal`.

kind_smoothing <- list(
  segment = function(def, ch, burnin, n_draws, threads) {
    m <- def$model
    smoothing_mh_cpp(m$spec, m$proposal, ch$state, n_draws, burnin, 1L, m$walk_scale,
                     def$rw_scale, m$rw_sd)
  },
  log_posterior = function(model, B, threads) {
    smoothing_log_posterior_cpp(model$spec, B)[1L, ]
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
    res$settings$scale <- 1
  }
  res
}

# The result's `model`: the data, with the scale NA when it is sampled.
smoothing_result_model <- function(inp, model) {
  list(X = inp$X, y = inp$y, weights = inp$weights, offset = inp$offset,
       family = inp$family, scale = if (model$scale_kind > 0L) NA_real_ else 1,
       theta = inp$theta)
}

# The pilot's importance efficiency per draw below which the joint walk is
# switched on: well-approximated marginals give 0.5 or more, one with a
# smoothing parameter on a plateau a tenth of that.
smoothing_walk_limit <- 0.3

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
  # The walk of rho given the coefficients costs no pass over the rows, so
  # it is on unless switched off.
  if (auto$rw_auto) ctl$rw_scale <- 2.38^2 / model$m
  tuning <- NULL
  width <- 1
  if (auto$df_auto) {
    pilot <- smoothing_pilot(model)
    ctl$df <- pilot$df
    width <- pilot$scale
    tuning <- pilot$record
  }
  # (the option: for the tests, a proposal of another width)
  width <- getOption("morvane.smoothing_width", width)
  model$proposal <- smoothing_proposal(model, ctl$df, width)
  # The walk of (rho, log phi) that draws the coefficients anew costs a pass
  # over the data and a factorisation, and pays only where the independence
  # proposal misses part of the marginal: it is on when the pilot found the
  # proposal poor, or when there was no pilot to tell.
  poor <- is.null(tuning) || tuning$ess < smoothing_walk_limit
  if (!is.null(tuning)) tuning$rw_switched_on <- poor
  # The walk steps by the proposal's factor, so its scale undoes the width.
  model$walk_scale <- getOption("morvane.smoothing_walk",
                                if (poor) 2.38^2 / length(model$h_mode) else 0) / width^2
  starts <- NULL
  if (!is.null(start)) {
    starts <- check_start(start, p, ctl$chains)
    starts <- lapply(starts, function(b) c(unname(b), model$h_mode))
  } else if (ctl$chains > 1L) {
    # Later chains start at draws of the proposal, which follow the funnel
    # between each smoothing parameter and its coefficients.
    drawn <- smoothing_proposal_draws_cpp(model$spec, model$proposal, ctl$chains - 1L)$draws
    starts <- c(list(model$joint_mode), lapply(seq_len(ctl$chains - 1L), function(k) drawn[, k]))
  }
  names <- c(names(inp$mode), model$rho_names, model$aux_name)
  given <- list(mode = NULL, V = NULL, R = NULL, tune_scale = FALSE)
  run_model(model, given, ctl, list(df_auto = FALSE, rw_auto = FALSE), exec, starts, names,
            call, extra = function(run) list(model = smoothing_result_model(inp, model)),
            after = function(run) list(tuning = tuning, smoothing = "sampled",
                                       sp_names = model$rho_names, sp_prior = prior))
}
