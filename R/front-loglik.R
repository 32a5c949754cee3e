#' Sample a penalised model with a log-likelihood written in R
#'
#' Runs the Metropolis-Hastings chain of [mh_sample()] on the log posterior
#' \deqn{\mathrm{loglik}(\beta) - \beta^\top S \beta / (2\,\mathrm{scale}).}{loglik(beta) - beta' S beta / (2 scale).}
#' Here `scale` divides the penalty only: `loglik` must already contain any
#' dispersion it needs.
#'
#' `loglik` is called once at `start`, by the sampler itself, which stops
#' when it does not give a finite number there, and then once for every
#' proposal. A run is made of segments (see "Progress and interrupts"), and
#' each segment after the first calls `loglik` once more, at the state where
#' the previous one stopped; the random-number stream is put back after that
#' call, so a `loglik` that draws random numbers gives exactly the draws of
#' one uninterrupted run, but one whose value itself is random (a simulated
#' likelihood) is evaluated afresh there. A proposal at which it returns
#' `NA`, `NaN` or `-Inf` is rejected. An error raised by `loglik` stops the
#' run and is reported as usual, with the call written as you wrote yours
#' (`f(beta, x = x)`, where `f` and `x` are your names).
#'
#' When the chains run on a PSOCK cluster (argument `cl`, or `cores > 1` on
#' Windows), `loglik` and the values given in `...` are sent to the workers,
#' together with the objects of the global environment that `loglik` refers
#' to by name (and, in turn, those used by functions found that way). Objects
#' that it reaches in any other way, for instance through `get()`, must be
#' passed in `...` or exported to the workers by the user.
#'
#' @section Arguments of `loglik`:
#' As in [optim()], `...` comes right after the function: values given there
#' are passed to `loglik` (and `grad`), by name or by position, and the
#' sampler's own arguments match only by their full names, so that `n = 20`
#' meant for `loglik` never becomes `n_draws`. A value named like one of the
#' sampler's arguments (`scale`, `df`, ...) is the sampler's. When `loglik`
#' or `grad` has an argument of that name too, you most likely meant it for
#' the function: the call stops when that argument has no default, and warns
#' that the function gets its default otherwise. Pass such a value in a
#' closure, `loglik = function(beta) f(beta, scale = 3)`, or as the default of
#' the function's argument.
#'
#' @section Finding the proposal:
#' When `mode` is `NULL`, the log posterior is maximised by [optim()] with
#' method `"BFGS"`, from `init`, with the gradient `grad` (minus the
#' penalty's) when you give it and numerical derivatives otherwise; when `V`
#' is `NULL`, it is the inverse of [optimHess()]'s Hessian at `mode`. An
#' optimisation that fails or does not converge, or a Hessian that is not
#' negative definite, stops with an error that says so. The proposal used is
#' kept in the result as `proposal`. During the search `loglik` is called
#' here, in this process, many times, and random numbers it draws then come
#' from your stream, before any chain's.
#'
#' @section Defaults of the chain:
#' The defaults of `n_draws`, `chains`, `df`, `rw_scale` and `start` are
#' those of [mh_sample()] (see its sections "Defaults of the chain", "Tuning
#' the proposal" and "Starting points"). The pilot that tunes the proposal
#' calls `loglik` here, in this process, 256 times (128 reference draws and
#' 128 from the chosen t): about 3 per cent of the calls of a default run.
#' A log-likelihood of your own need not be log-concave; when it is skewed
#' or has heavy tails, the pilot says so and switches the random walk on
#' (unless you fixed `rw_scale`). The dispersed starts of the later chains
#' are not checked with `loglik`; give `start` if it can be infinite far
#' from the mode.
#'
#' @inheritParams mh_sample
#' @inheritSection morvane-chains Several chains
#' @inheritSection morvane-chains Progress and interrupts
#' @param loglik Function whose first argument is the coefficient vector and
#'   that returns the log-likelihood as a single number. Random numbers that it
#'   draws come from the chain's stream.
#' @param ... Further arguments passed to `loglik` and `grad`, typically
#'   their data. Arguments of the sampler after `...` must be named in full.
#' @param grad Optional function of the coefficient vector (and the values in
#'   `...`) returning the gradient of `loglik`; used only to find the mode
#'   and `V` when they are not given.
#' @param mode Numeric vector of length p, the centre of the t proposal. Its
#'   names name the coefficients. `NULL` (the default) finds the mode with
#'   [optim()] (see "Finding the proposal").
#' @param V Symmetric positive definite p x p proposal covariance; `NULL`
#'   (the default) takes the inverse of the Hessian of minus the log
#'   posterior at `mode`, from [optimHess()].
#' @param init Numeric vector of length p where the search for the mode
#'   starts; needed when `mode` is `NULL`. `NULL` takes `start` (its first
#'   row when it is a matrix).
#' @param scale Positive number that divides the penalty.
#' @return An object of class `"morvane_mh"`, as from [mh_sample()]; its
#'   `settings$family` is `NULL` and it has no `model` element.
#' @examples
#' # Student-t regression with 4 degrees of freedom and unit scale
#' set.seed(2)
#' x <- rnorm(50)
#' y <- 1 + 2 * x + rt(50, df = 4)
#' t_loglik <- function(beta, x, y) sum(dt(y - beta[1] - beta[2] * x, 4, log = TRUE))
#' draws <- mh_sample_loglik(t_loglik, x = x, y = y, init = c(a = 0, b = 0),
#'                           n_draws = 500)
#' draws
#' draws$proposal
#'
#' # The same with a proposal of your own
#' fit <- optim(c(a = 0, b = 0), function(b) -t_loglik(b, x, y), hessian = TRUE)
#' draws <- mh_sample_loglik(t_loglik, x = x, y = y, mode = fit$par,
#'                           V = solve(fit$hessian), n_draws = 500)
#' @export
mh_sample_loglik <- function(loglik, ..., grad = NULL, mode = NULL, V = NULL, init = NULL,
                             S = NULL, scale = 1, start = NULL, n_draws = 2000L,
                             burnin = 200L, thin = 1L, df = NULL, rw_scale = "auto",
                             chains = 4L, cores = getOption("mc.cores", 1L), cl = NULL,
                             progress = NULL, hang_seconds = NULL) {
  call <- match.call()
  if (!is.function(loglik)) {
    stop_arg("`loglik` must be a function of the coefficient vector, not ",
             describe(loglik), ".")
  }
  if (!is.null(grad) && !is.function(grad)) {
    stop_arg("`grad` must be a function of the coefficient vector or NULL, not ",
             describe(grad), ".")
  }
  check_no_capture(call, loglik, grad)
  mode_names <- names(mode)
  if (is.matrix(V) && is.null(mode_names)) mode_names <- colnames(V)
  if (is.null(init) && is.null(mode) && !is.null(start)) {
    init <- if (is.matrix(start)) start[1L, ] else start
  }
  if (is.null(mode_names)) mode_names <- names(init)
  if (is.null(mode) && is.null(init)) {
    stop_arg("Give `mode` and `V`, or `init`, the coefficients where the search for the ",
             "mode starts; they come after `...` and must be named in full.")
  }
  p <- length(if (!is.null(mode)) mode else init)
  if (p < 1L) {
    stop_arg("`", if (!is.null(mode)) "mode" else "init", "` must have at least one element.")
  }
  if (!is.null(mode)) mode <- check_num_vector(mode, "mode", p)
  given <- list(mode = mode, V = V, R = if (!is.null(V)) proposal_factor(V, p),
                tune_scale = is.null(V))
  if (is.null(mode)) init <- check_num_vector(init, "init", p, " (the number of coefficients)")
  S <- check_penalty(S, p)
  scale <- check_number(scale, "scale", 0, what = "a single positive finite number")
  auto <- auto_controls(df, rw_scale)
  ctl <- check_controls(n_draws, burnin, thin, auto$df, auto$rw_scale, chains, p)
  exec <- check_execution(cores, cl, progress, hang_seconds)
  check_run_memory(ctl$n_draws, ctl$chains, p)
  starts <- if (!is.null(start)) check_start(start, p, ctl$chains)
  exprs <- match.call(expand.dots = FALSE)$...
  dots <- loglik_dots(list(...), call, exprs)
  ll <- bind_loglik(loglik, dots)
  gl <- if (!is.null(grad)) bind_loglik(grad, loglik_dots(dots, call, exprs, "grad"))
  model <- callback_model(loglik, dots, S, scale, init, optim_objective(ll, gl, S, scale))
  run_model(model, given, ctl, auto, exec, starts, coef_names(p, mode_names), call)
}
