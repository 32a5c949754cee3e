# A chain job: the chain's definition, which every chain of a run shares and
# which travels to the workers (a cluster's nodes get it as its kind's
# for_worker() prepares it), and the state of one chain between its
# segments, with what its segments add up to.
#
# The definition is list(model, mode, R, n_draws, burnin, thin, df,
# rw_scale, chains): the model with its `kind`, the t proposal's centre and
# upper Cholesky factor, and the controls of the chain. Where and how the
# chains run (cores, cluster, threads, progress, hang bound) is the other
# bundle, the execution settings of check_execution(); a worker gets the
# definition and its number of threads only.

# Assembles the definition from a model and the controls that the front end
# checked (check_controls()) and the tuning settled.
chain_definition <- function(model, mode, R, ctl) {
  model_kind(model$kind)
  c(list(model = model, mode = unname(mode), R = R),
    ctl[c("n_draws", "burnin", "thin", "df", "rw_scale", "chains")],
    list(move = if (is.null(ctl$move)) "t" else ctl$move, step = ctl$step, steps = ctl$steps))
}

# The definition as a worker process gets it.
definition_for_worker <- function(def) {
  ship <- model_kind(def$model$kind)$for_worker
  if (!is.null(ship)) def$model <- ship(def$model)
  def
}

# How many iterations' t proposals the built-in sampler evaluates together.
# The draws do not depend on it; the option exists for the tests.
sampler_batch <- function() {
  as.integer(getOption("morvane.batch", sampling_limit("default_batch")))
}

# One call of the compiled sampler from the chain's current state. Only the
# first segment of a chain evaluates the user's start, so only there is the
# sampler's refusal of it turned into the front end's message.
call_sampler <- function(def, ch, burnin, n_draws, threads) {
  kind <- model_kind(def$model$kind)
  first <- ch$segments == 0L
  withCallingHandlers(
    kind$segment(def, ch, as.integer(burnin), as.integer(n_draws), threads),
    error = function(e) {
      if (first && inherits(e, "Rcpp::exception") && !start_is_finite(def, ch$state, threads)) {
        stop_start(def$model$kind, ch$k, def$chains)
      }
      if (!is.null(kind$on_error)) kind$on_error(e, ch$k, def$chains)
    })
}

# Whether the log posterior is finite at a chain's start, from the
# evaluator the chain itself uses there. A kind whose sampler checks its
# start itself has said why already.
start_is_finite <- function(def, state, threads) {
  kind <- model_kind(def$model$kind)
  if (isTRUE(kind$checks_own_start)) return(TRUE)
  is.finite(kind$log_posterior(def$model, matrix(state), threads))
}

# The front end's message for a start at which the log posterior is not
# finite. It names the chain itself, so a failed-chain report passes it on
# unchanged (class "morvane_start_error").
stop_start <- function(kind, k, chains, msg = NULL) {
  at <- paste0("`start`", if (chains > 1L) sprintf(" (chain %d)", k))
  if (is.null(msg)) {
    msg <- paste0("The log posterior is not finite at ", at, model_kind(kind)$bad_start)
  }
  stop(structure(class = c("morvane_start_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# The state of one chain between segments.
new_chain_run <- function(k, start, seed, def) {
  list(k = k, state = unname(start), value = NA_real_, seed = seed, burn_left = def$burnin,
       post_done = 0, total = total_iterations(def), done = 0, segments = 0L,
       draws = list(), seg_post = numeric(), seg_t = numeric(), seg_rw = numeric())
}

total_iterations <- function(def) {
  def$burnin + as.double(def$n_draws) * def$thin
}

chain_finished <- function(ch) ch$done >= ch$total

# The results of a chain as the compiled sampler gives them for one call,
# from its first `upto` segments: all of them for a finished chain, whose
# rates then have the routine's own denominator.
chain_result <- function(ch, def, p, upto = ch$segments) {
  s <- seq_len(upto)
  pieces <- Filter(Negate(is.null), ch$draws[s])
  draws <- if (length(pieces) == 1L) pieces[[1L]] else do.call(rbind, pieces)
  if (is.null(draws)) draws <- matrix(numeric(), 0L, p)
  den <- if (upto == ch$segments && chain_finished(ch)) {
    as.double(def$n_draws) * as.double(def$thin)
  } else {
    sum(ch$seg_post[s])
  }
  list(bs = draws, accept = sum(ch$seg_t[s]) / den,
       rw.accept = if (def$rw_scale > 0) sum(ch$seg_rw[s]) / den else NA_real_)
}

kept_draws <- function(ch, upto = ch$segments) {
  sum(vapply(ch$draws[seq_len(upto)], NROW, numeric(1)))
}
