# The one pipeline of a run, whatever the model: a front end checks its
# arguments and builds the model, a list whose `kind` names its record of
# operations in `model_kinds`; run_model() then finds the proposal (mode,
# then V), tunes it, draws the starts, defines the chain and runs it, in
# that order for every kind, so that the same random numbers go to the same
# uses on every path.
#
# A kind's record (one file each, R/kind-*.R) holds:
#   segment(def, ch, burnin, n_draws, threads)  one call of the compiled
#     sampler from the chain's state (`ch`, see new_chain_run());
#   log_posterior(model, B, threads)  the log posterior at the columns of
#     B, from the evaluator the chain uses: the pilot's, the starts' and
#     the check of a start the sampler refused;
#   mode(model, threads)  list(mode, V): the posterior mode and the
#     proposal covariance there;
#   curvature(model, mode, threads)  V at a given mode;
#   pilot  the pilot's sizes, "builtin" or "callback" (pilot_sizes());
#   settings(model)  the family, scale and theta the result reports;
#   bad_start  how the message for a start the sampler refused goes on;
#   first_segment  the length of a first segment, short enough to be timed
#     before the segments are sized;
# and optionally:
#   start_ok(model, beta, threads)  whether a drawn start will do, when
#     that is not whether log_posterior() is finite there;
#   check_starts  FALSE: drawn starts are used unchecked;
#   checks_own_start  TRUE: the sampler's first call checks the start
#     itself and says why it refused it (checked_start_value());
#   given_mode(model, mode, threads), given_V(model, mode, V, threads),
#     given_start(model, start, threads)  what the run makes of a mode, V
#     or start the caller gave, when that is not the whole parameter;
#   open(model, ctl, exec)  list(model, close): the model with what its
#     run holds elsewhere, and the function that releases that, called
#     before the proposal is found;
#   finish(model, res)  the result as this kind reports it;
#   on_error(e, k, chains)  puts a sampler error in the front end's words,
#     or returns to let it pass;
#   for_worker(model)  the model as a worker process needs it;
#   hmc(model, R, start, n_draws, step, steps, threads)  a short run of
#     Hamiltonian moves for their pilot (R/proposal-moves.R), whose kind's
#     segment() then runs them when def$move is "hmc"; without it the
#     move is always the t.
# A model of a new kind is a new R/kind-*.R file with its record and one
# entry below.
model_kinds <- list(
  builtin = kind_builtin,
  glm = kind_glm,
  glm_family = kind_glm_family,
  callback = kind_callback,
  sharded = kind_sharded,
  sharded_glm = kind_sharded_glm,
  smoothing = kind_smoothing
)

model_kind <- function(kind) {
  rec <- if (is.character(kind) && length(kind) == 1L) model_kinds[[kind]]
  if (is.null(rec)) stop("internal error: no chain model of kind ", format(kind), ".")
  rec
}

# Runs `model` from the proposal the caller gave (`given`: list(mode, V, R,
# tune_scale), mode and V NULL when not given, R the factor of a given V),
# the checked controls `ctl` with the tuning's wishes `auto`
# (auto_controls()), the execution settings `exec`, and the checked starts
# (NULL for the default ones). `extra(run)` gives the result's elements
# beyond the draws and `after(run)` those set once the kind finished it,
# from run = list(proposal, tuning), the proposal used and the pilot's
# record.
run_model <- function(model, given, ctl, auto, exec, starts, names, call,
                      extra = function(run) run, after = NULL) {
  kind <- model_kind(model$kind)
  threads <- setup_threads(model$kind, exec, ctl$chains)
  if (!is.null(kind$open)) {
    opened <- kind$open(model, ctl, exec)
    model <- opened$model
    on.exit(opened$close())
  }
  prop <- model_proposal(kind, model, given, threads)
  move <- if (is.null(auto$move)) "t" else auto$move
  # A t that fits poorly is no cause for a warning where the move is left
  # to the package: the Hamiltonian move then takes over.
  hmc_may_take_over <- identical(move, "auto") && !is.null(kind$hmc)
  tuned <- withCallingHandlers(
    apply_tuning(function(B) kind$log_posterior(model, B, threads), prop$mode,
                 prop$V, prop$R, ctl, auto$df_auto && move != "hmc", given$tune_scale,
                 auto$rw_auto, kind$pilot),
    morvane_tuning_warning = function(w) if (hmc_may_take_over) invokeRestart("muffleWarning"))
  chosen <- choose_move(kind, model, move, prop, tuned, threads)
  ctl <- chosen$ctl
  if (is.null(starts)) {
    starts <- dispersed_starts(prop$mode, chosen$R, ctl, start_check(kind, model, threads))
    if (!is.null(chosen$start)) starts[[1L]] <- chosen$start
  } else {
    if (!is.null(kind$given_start)) {
      starts <- lapply(starts, function(b) kind$given_start(model, b, threads))
    }
    if (identical(ctl$move, "hmc")) {
      starts <- settle_hmc_starts(kind, model, chosen$R, starts, ctl, threads)
    }
  }
  def <- chain_definition(model, prop$mode, chosen$R, ctl)
  # The V the chain uses: the t's, scaled by its tuning, or the Hamiltonian
  # move's preconditioner, which is V as found.
  used_V <- if (identical(ctl$move, "hmc")) prop$V else tuned$V
  run <- list(proposal = named_proposal(prop$mode, used_V, names),
              tuning = move_record(tuned$tuning, chosen))
  res <- run_chains(def, exec, starts, names, kind$settings(model), call, extra = extra(run))
  if (!is.null(kind$finish)) res <- kind$finish(model, res)
  if (!is.null(after)) {
    more <- after(run)
    for (nm in names(more)) res[[nm]] <- more[[nm]]
  }
  res
}

# The threads of the passes before the chains start (mode, curvature,
# pilot, starts). Chains that go to forked workers here would leave the
# other cores idle meanwhile, so the set-up takes the threads of all the
# chains that will run at once; its values are the same for any number of
# threads. Kinds whose rows lie elsewhere, or that have no threads, keep
# what was given.
setup_threads <- function(kind, exec, chains) {
  threads <- exec$threads
  if (!kind %in% c("builtin", "glm") || !is.numeric(threads) || length(threads) != 1L) {
    return(threads)
  }
  if (!identical(parallel_target(list(chains = chains), exec), "fork")) return(threads)
  at_once <- min(exec$cores, chains)
  as.integer(max(threads, min(threads * at_once, thread_cores())))
}

# The proposal's centre, covariance and its upper Cholesky factor: what the
# caller gave, completed by the kind's search and curvature.
model_proposal <- function(kind, model, given, threads) {
  mode <- given$mode
  V <- given$V
  R <- given$R
  if (is.null(mode)) {
    found <- kind$mode(model, threads)
    mode <- found$mode
    if (is.null(V)) V <- found$V
  } else if (!is.null(kind$given_mode)) {
    mode <- kind$given_mode(model, mode, threads)
  }
  if (is.null(V)) {
    V <- kind$curvature(model, mode, threads)
    R <- NULL
  } else if (!is.null(given$V) && !is.null(kind$given_V)) {
    V <- kind$given_V(model, mode, V, threads)
    R <- NULL
  }
  if (is.null(R)) R <- proposal_factor(V, length(mode))
  list(mode = mode, V = V, R = R)
}

# The test a drawn start must pass, or NULL for none.
start_check <- function(kind, model, threads) {
  if (isFALSE(kind$check_starts)) return(NULL)
  if (!is.null(kind$start_ok)) return(function(b) kind$start_ok(model, b, threads))
  function(b) is.finite(kind$log_posterior(model, matrix(b), threads))
}

# The t proposal as the result keeps it, named by the coefficients.
named_proposal <- function(mode, V, names) {
  V <- unname(as.matrix(V))
  storage.mode(V) <- "double"
  dimnames(V) <- list(names, names)
  list(mode = stats::setNames(as.double(mode), names), V = V)
}

# Default starts: chain 1 at the mode, every later chain at a draw from the
# t proposal with its scale doubled, so that chains begin apart and R-hat can
# show when they do not meet. The draws come from the caller's stream before
# the chains' own seeds are drawn: a single chain draws nothing, and the run
# stays reproducible from set.seed(). `ok(beta)`, when given, says whether
# the log posterior is finite at beta; a start where it is not is pulled
# halfway back to the mode until it is, which draws no further numbers.
dispersed_starts <- function(mode, R, ctl, ok = NULL) {
  mode <- unname(mode)
  p <- length(mode)
  starts <- rep(list(mode), ctl$chains)
  for (k in seq_len(ctl$chains)[-1L]) {
    z <- stats::rnorm(p)
    w <- stats::rchisq(1L, ctl$df)
    step <- 2 * drop(crossprod(R, z)) / sqrt(w / ctl$df)
    if (!is.null(ok)) {
      for (halving in 1:30) {
        if (ok(mode + step)) break
        step <- step / 2
      }
    }
    starts[[k]] <- mode + step
  }
  starts
}
