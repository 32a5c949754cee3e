# A log-likelihood written in R (mh_sample_loglik()): how the values in
# `...` are bound to it, how the call it makes shows in its errors, how a
# chain's segments call it so that a segmented run makes the calls of one
# uninterrupted run, how its wrong values are put in the front end's words,
# and how it is shipped to the nodes of a cluster.

# The model is list(kind = "callback", loglik, dots, S, scale, init,
# objective): the function and the values bound to it, the penalty, where
# the search for the mode starts, and optim_objective(), which the search,
# the curvature and the pilot use here; a worker gets the first four.
callback_model <- function(loglik, dots, S, scale, init, objective) {
  list(kind = "callback", loglik = loglik, dots = dots, S = S, scale = scale, init = init,
       objective = objective)
}

kind_callback <- list(
  segment = function(def, ch, burnin, n_draws, threads) {
    m <- def$model
    sampling_mh_family_cpp(m$S, def$mode, def$R, ch$state, m$scale, n_draws, burnin,
                           1L, def$df, def$rw_scale,
                           segment_loglik(m, ch$k, def$chains, ch$segments == 0L, ch$value))
  },
  # optim()'s objective is minus the log posterior, Inf where it is not finite.
  log_posterior = function(model, B, threads) -apply(B, 2L, model$objective$fn),
  mode = function(model, threads) optim_mode(unname(model$init), model$objective),
  curvature = function(model, mode, threads) optim_covariance(unname(mode), model$objective),
  # Evaluating `loglik` at a drawn start would cost a call; the sampler's
  # first call checks the start and says what is wrong there.
  check_starts = FALSE,
  checks_own_start = TRUE,
  pilot = "callback",
  settings = function(model) list(family = NULL, scale = model$scale, theta = NULL),
  bad_start = paste0(": `loglik` gave a finite value there but the penalty did not; ",
                     "check `S`, `scale` and `start`."),
  first_segment = 10,
  on_error = function(e, k, chains) stop_bad_loglik_value(e, k, chains),
  for_worker = function(model) {
    model$loglik <- ship_closure(model$loglik)
    model[c("kind", "loglik", "dots", "S", "scale")]
  }
)

# The sampler's own arguments, which a value in `...` meant for `loglik`
# can never reach because they are matched first. When `loglik` (or `grad`)
# has an argument of the same name, the caller most likely meant it for the
# function: stop if the function has no default for it, else warn that the
# default is what it gets.
check_no_capture <- function(call, loglik, grad) {
  own <- setdiff(names(formals(mh_sample_loglik)), c("loglik", "..."))
  given <- intersect(names(call)[-1L], own)
  for (fn_name in c("loglik", "grad")) {
    fn <- if (fn_name == "loglik") loglik else grad
    if (is.null(fn)) next
    fmls <- formals(fn)
    for (nm in intersect(given, names(fmls)[-1L])) {
      how <- paste0("pass it in a closure, e.g. `", fn_name, " = function(beta) f(beta, ",
                    nm, " = ...)`, or make it the default of `", fn_name, "`'s argument")
      if (identical(fmls[[nm]], quote(expr = ))) {
        stop_arg("`", nm, "` is an argument of mh_sample_loglik(), so `", nm,
                 " = ` is not passed to `", fn_name, "`, which needs its own `", nm, "`; ",
                 how, ".")
      }
      warning(paste0("`", nm, "` is an argument of mh_sample_loglik(), so `", nm,
                     " = ` is not passed to `", fn_name, "`, which uses its default `", nm,
                     "`; to give `", fn_name, "` another value, ", how, "."), call. = FALSE)
    }
  }
  invisible(NULL)
}

# The values in `...` with a record of how the caller wrote the call, kept
# as attributes so that they travel with the values to the workers: the
# function as the caller named it and, per value, the caller's expression
# when it is a name or a constant (see bind_loglik()).
loglik_dots <- function(dots, call, exprs, which = "loglik") {
  exprs <- as.list(exprs)
  fun <- call[[which]]
  attr(dots, "display_fun") <- if (is_plain_name(fun)) as.character(fun) else which
  attr(dots, "display_args") <- lapply(seq_along(dots), function(i) {
    e <- if (i <= length(exprs)) exprs[[i]]
    if (is_plain_name(e) || (is.atomic(e) && length(e) == 1L)) e
  })
  dots
}

# A name that can be bound and referred to in a call: not `...` or `..1`.
is_plain_name <- function(e) {
  is.name(e) && !grepl("^\\.\\.(\\.|[0-9]+)$", as.character(e))
}

# Binds the extra arguments of a user's log-likelihood into a function of the
# coefficients alone, in an environment that holds nothing else. The call it
# makes is written as the caller wrote theirs (the function's name, and each
# value under the caller's own name for it or as the constant it was), so
# that an error or warning raised in `loglik` shows the caller's call rather
# than an internal one; a value the caller wrote as a longer expression is
# referred to by its position in `dots`.
bind_loglik <- function(loglik, dots) {
  fun <- attr(dots, "display_fun")
  shown <- attr(dots, "display_args")
  if (is.null(fun) || fun %in% c("beta", "dots")) fun <- "loglik"
  env <- new.env(parent = baseenv())
  assign(fun, loglik, envir = env)
  env$dots <- dots
  taken <- c("beta", "dots", fun)
  args <- lapply(seq_along(dots), function(i) {
    e <- if (i <= length(shown)) shown[[i]]
    if (is_plain_name(e) && !as.character(e) %in% taken) {
      taken <<- c(taken, as.character(e))
      assign(as.character(e), dots[[i]], envir = env)
      return(e)
    }
    if (!is.null(e) && !is.name(e) && identical(e, dots[[i]])) return(e)
    call("[[", as.name("dots"), i)
  })
  names(args) <- names(dots)
  fn <- function(beta) NULL
  body(fn) <- as.call(c(list(as.name(fun), as.name("beta")), args))
  environment(fn) <- env
  fn
}

# The function handed to the callback sampler for one segment. The sampler
# evaluates its start before anything else: in a chain's first segment that
# value is checked here, so that a bad `loglik` is reported in the front
# end's words; in later segments the start is the state the previous segment
# ended in, which the chain accepted with the value `carried`: that value is
# given back without calling `loglik`, so that the calls of `loglik` (and
# the random numbers it draws) are those of one uninterrupted run, and a
# `loglik` that would now give -Inf or NaN there cannot end the run. Every
# later call goes straight to `loglik`.
segment_loglik <- function(model, k, chains, first, carried = NA_real_) {
  fn <- bind_loglik(model$loglik, model$dots)
  start_value <- if (first) {
    function(beta) checked_start_value(fn, beta, model, k, chains)
  } else if (is.finite(carried)) {
    function(beta) carried
  } else {
    function(beta) value_keeping_stream(fn, beta)
  }
  with_start_hook(fn, start_value)
}

# `fn` with its first call diverted to `start_value`. A wrapper function
# would add a closure call (about a microsecond) to every one of the
# sampler's calls, as much as a small `loglik` costs itself; so the test
# goes at the top of a copy of `fn`'s own body, evaluated in a child of its
# environment that holds the flag. Free variables and `<<-` in the body
# still reach the same objects.
with_start_hook <- function(fn, start_value) {
  arg <- names(formals(fn))[1L]
  if (is.primitive(fn) || is.null(arg) || identical(arg, "...")) {
    at_start <- TRUE
    return(function(beta) {
      if (at_start) {
        at_start <<- FALSE
        return(start_value(beta))
      }
      fn(beta)
    })
  }
  env <- new.env(parent = environment(fn))
  env$.morvane_at_start <- TRUE
  env$.morvane_start <- function(beta) {
    env$.morvane_at_start <- FALSE
    start_value(beta)
  }
  hook <- substitute(if (.morvane_at_start) return(.morvane_start(ARG)),
                     list(ARG = as.name(arg)))
  hooked <- fn
  body(hooked) <- call("{", hook, body(fn))
  environment(hooked) <- env
  hooked
}

checked_start_value <- function(fn, beta, model, k, chains) {
  value <- fn(beta)
  at <- paste0("`start`", if (chains > 1L) sprintf(" (chain %d)", k))
  if (!is.numeric(value) || length(value) != 1L) {
    stop_start("callback", k, chains, paste0("`loglik` must return a single number; at ", at,
                                             " it returned ", describe(value), "."))
  }
  if (!is.finite(value)) {
    stop_start("callback", k, chains, paste0("`loglik` is not finite at ", at,
                                             " (it returned ", format(value), ")."))
  }
  # The penalty can still make the log posterior infinite there; the
  # sampler's own evaluator says so, from the value just found.
  lp <- sampling_callback_log_posterior_cpp(model$S, beta, model$scale, function(b) value)
  if (!is.finite(lp)) stop_start("callback", k, chains)
  value
}

value_keeping_stream <- function(fn, beta) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  value <- fn(beta)
  if (!is.null(seed)) assign(".Random.seed", seed, envir = globalenv())
  value
}

# What a value of `loglik` that is not a single number looks like to the
# compiled sampler after the first call (the first is checked in R): a
# conversion error (class Rcpp::not_compatible) whose message, fixed by the
# routine's contract, holds the length or type that was returned. It is
# put in the front end's words here.
stop_bad_loglik_value <- function(e, k, chains) {
  if (!inherits(e, "Rcpp::not_compatible")) return(invisible())
  msg <- conditionMessage(e)
  at <- if (chains > 1L) sprintf(" (chain %d)", k) else ""
  got <- NULL
  if (grepl("^Expecting a single value: \\[extent=", msg)) {
    got <- sprintf("a vector of length %s", sub("^.*extent=([0-9]+).*$", "\\1", msg))
  } else if (grepl("^Not compatible with requested type: \\[type=", msg)) {
    got <- sprintf("an object of type %s", sub("^.*type=([^;]+);.*$", "\\1", msg))
  }
  if (is.null(got)) return(invisible())
  stop(structure(class = c("morvane_loglik_error", "error", "condition"),
                 list(message = paste0("`loglik` must return a single number", at,
                                       ", but during the run it returned ", got, "."),
                      call = NULL)))
}

# A copy of `fn` that carries the objects of the global environment it refers
# to by name, so that it runs on a worker process that does not have them.
# Functions found that way get the same treatment.
ship_closure <- function(fn, seen = character()) {
  env <- environment(fn)
  if (is.primitive(fn) || is.null(env)) return(fn)
  used <- unique(c(all.names(body(fn)), unlist(lapply(formals(fn), all.names))))
  found <- list()
  for (nm in used) {
    e <- env
    while (!identical(e, emptyenv()) && !exists(nm, envir = e, inherits = FALSE)) {
      e <- parent.env(e)
    }
    if (identical(e, globalenv())) found[[nm]] <- get(nm, envir = e)
  }
  if (!length(found)) return(fn)
  global_fns <- names(found)[vapply(found, function(f) {
    is.function(f) && identical(environment(f), globalenv())
  }, logical(1))]
  for (nm in setdiff(global_fns, seen)) {
    found[[nm]] <- ship_closure(found[[nm]], c(seen, global_fns))
  }
  environment(fn) <- list2env(found, parent = env)
  fn
}
