# A chain run as a sequence of short calls of the compiled sampler, each one
# continuing exactly where the last stopped, so that a run can show progress
# and keep its draws when it is interrupted.
#
# Why a segmented run equals one uninterrupted call: the sampler draws no
# random number while it evaluates its starting point, and its state between
# iterations is the current coefficient vector with its log posterior (for
# a built-in family recomputed from the vector, giving the same doubles; for
# an R `loglik`, which may be random or count its calls, the value it gave
# when the state was accepted is carried over and `loglik` is not called at
# the restart). A segment therefore ends at a stored state and hands it on
# as the next start. The routine stores the first iteration of every thinning block
# and then runs the block's remaining iterations unstored, so a segment asks
# for every state (thin 1) and the thinning is done here; a segment that
# lies wholly in the burn-in stores only its last state. Acceptance counts
# are recovered exactly from each segment's rate and recombined.

# The state of one chain between segments.
new_chain_run <- function(k, start, seed, ctl) {
  list(k = k, state = unname(start), value = NA_real_, seed = seed, burn_left = ctl$burnin,
       post_done = 0, total = total_iterations(ctl), done = 0, segments = 0L,
       draws = list(), seg_post = numeric(), seg_t = numeric(), seg_rw = numeric())
}

total_iterations <- function(ctl) {
  ctl$burnin + as.double(ctl$n_draws) * ctl$thin
}

chain_finished <- function(ch) ch$done >= ch$total

# Runs the next `len` iterations of chain `ch` (fewer if the chain ends
# sooner) and returns the updated chain. Chains with a stream of their own
# (`seed`) switch the generator to it; a single chain uses the caller's.
run_segment <- function(job, ch, len, ctl) {
  len <- min(len, ch$total - ch$done)
  burn <- min(ch$burn_left, len)
  kept <- len - burn
  if (!is.null(ch$seed)) assign(".Random.seed", ch$seed, envir = globalenv())
  out <- if (kept == 0) {
    call_sampler(job, ch, len - 1, 1, ctl)
  } else {
    call_sampler(job, ch, burn, kept, ctl)
  }
  if (!is.null(ch$seed)) ch$seed <- get(".Random.seed", envir = globalenv())
  # The routine's working vectors, a few of length n, are garbage now. R's
  # collector, whose threshold grows with the memory in use, would let many
  # segments' worth of them pile up beside a large model matrix; a collection
  # of the young generation frees them for the cost of a few milliseconds.
  if (length(job$X) >= 1e6) gc(verbose = FALSE, full = FALSE)
  bs <- out$bs
  ch$state <- bs[nrow(bs), ]
  value <- attr(out, "final_loglik", exact = TRUE)
  ch$value <- if (is.null(value)) NA_real_ else value
  ch$burn_left <- ch$burn_left - burn
  draws <- NULL
  t_count <- rw_count <- 0
  if (kept > 0) {
    draws <- if (ctl$thin == 1L) bs else {
      # rows whose post-burn-in iteration j has (j - 1) %% thin == 0
      first <- (ctl$thin - ch$post_done %% ctl$thin) %% ctl$thin + 1
      bs[if (first <= kept) seq(first, kept, by = ctl$thin) else integer(), , drop = FALSE]
    }
    t_count <- round(out$accept * kept)
    if (!is.na(out$rw.accept)) rw_count <- round(out$rw.accept * kept)
    ch$post_done <- ch$post_done + kept
  }
  ch$segments <- ch$segments + 1L
  ch$draws[ch$segments] <- list(draws)
  ch$seg_post[ch$segments] <- kept
  ch$seg_t[ch$segments] <- t_count
  ch$seg_rw[ch$segments] <- rw_count
  ch$done <- ch$done + len
  ch
}

# One call of the compiled sampler from the chain's current state. Only the
# first segment of a chain evaluates the user's start, so only there is the
# sampler's refusal of it turned into the front end's message.
call_sampler <- function(job, ch, burnin, n_draws, ctl) {
  first <- ch$segments == 0L
  burnin <- as.integer(burnin)
  n_draws <- as.integer(n_draws)
  withCallingHandlers(
    if (identical(job$kind, "glm")) {
      glm_segment(job, ch$state, n_draws, burnin, ctl)
    } else if (identical(job$kind, "sharded")) {
      shard_segment(job, ch, n_draws, burnin, ctl)
    } else if (identical(job$kind, "builtin")) {
      sampling_mh_blocked_cpp(job$X, job$S, job$mode, job$R, ch$state, job$y,
                              job$weights, job$offset, job$family, job$scale,
                              theta_arg(job$theta),
                              n_draws, burnin, 1L, ctl$df, ctl$rw_scale, ctl$threads,
                              sampler_batch())
    } else {
      sampling_mh_family_cpp(job$S, job$mode, job$R, ch$state, job$scale, n_draws, burnin,
                             1L, ctl$df, ctl$rw_scale,
                             segment_loglik(job, ch$k, ctl$chains, first, ch$value))
    },
    error = function(e) {
      if (first && inherits(e, "Rcpp::exception") && !start_is_finite(job, ch$state, ctl)) {
        stop_start(job, ch$k, ctl$chains)
      }
      if (identical(job$kind, "callback")) stop_bad_loglik_value(e, ch$k, ctl$chains)
    })
}

# How many iterations' t proposals the built-in sampler evaluates together.
# The draws do not depend on it; the option exists for the tests.
sampler_batch <- function() {
  as.integer(getOption("morvane.batch", sampling_limit("default_batch")))
}

# Whether the log posterior is finite at a chain's start, from the
# evaluator the chain itself uses there: after a module error in a chain's
# first segment, this tells a start that the sampler refused from any other
# failure. A callback chain's start is checked before the sampler's own
# check, in checked_start_value().
start_is_finite <- function(job, state, ctl) {
  B <- matrix(state)
  lp <- switch(job$kind,
    builtin = sampling_log_posterior_batch_cpp(job$X, job$S, B, job$y, job$weights, job$offset,
                                               job$family, job$scale, theta_arg(job$theta),
                                               ctl$threads),
    glm = glm_log_posterior(job, B),
    sharded = shard_log_posterior(job, B, "0"),
    0)
  is.finite(lp)
}

# The front end's message for a start at which the log posterior is not
# finite. It names the chain itself, so a failed-chain report passes it on
# unchanged (class "morvane_start_error").
stop_start <- function(job, k, chains, msg = NULL) {
  at <- paste0("`start`", if (chains > 1L) sprintf(" (chain %d)", k))
  if (is.null(msg)) {
    msg <- if (job$kind %in% c("builtin", "glm", "sharded")) {
      paste0("The log posterior is not finite at ", at, "; choose starting ",
             "coefficients at which the model gives finite fitted values.")
    } else {
      paste0("The log posterior is not finite at ", at, ": `loglik` gave a finite ",
             "value there but the penalty did not; check `S`, `scale` and `start`.")
    }
  }
  stop(structure(class = c("morvane_start_error", "error", "condition"),
                 list(message = msg, call = NULL)))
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
segment_loglik <- function(job, k, chains, first, carried = NA_real_) {
  fn <- bind_loglik(job$loglik, job$dots)
  start_value <- if (first) {
    function(beta) checked_start_value(fn, beta, job, k, chains)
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

checked_start_value <- function(fn, beta, job, k, chains) {
  value <- fn(beta)
  at <- paste0("`start`", if (chains > 1L) sprintf(" (chain %d)", k))
  if (!is.numeric(value) || length(value) != 1L) {
    stop_start(job, k, chains, paste0("`loglik` must return a single number; at ", at,
                                      " it returned ", describe(value), "."))
  }
  if (!is.finite(value)) {
    stop_start(job, k, chains, paste0("`loglik` is not finite at ", at, " (it returned ",
                                      format(value), ")."))
  }
  # The penalty can still make the log posterior infinite there; the
  # sampler's own evaluator says so, from the value just found.
  lp <- sampling_callback_log_posterior_cpp(job$S, beta, job$scale, function(b) value)
  if (!is.finite(lp)) stop_start(job, k, chains)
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

# R's messages for the limits of setTimeLimit(), which a failed chain passes
# on unchanged.
time_limit_messages <- function() {
  msgs <- c("reached session elapsed time limit", "reached session CPU time limit",
            "reached elapsed time limit", "reached CPU time limit")
  unique(c(vapply(msgs, gettext, character(1), domain = "R", USE.NAMES = FALSE), msgs))
}

# The results of a chain as the compiled sampler gives them for one call,
# from its first `upto` segments: all of them for a finished chain, whose
# rates then have the routine's own denominator.
chain_result <- function(ch, ctl, p, upto = ch$segments) {
  s <- seq_len(upto)
  pieces <- Filter(Negate(is.null), ch$draws[s])
  draws <- if (length(pieces) == 1L) pieces[[1L]] else do.call(rbind, pieces)
  if (is.null(draws)) draws <- matrix(numeric(), 0L, p)
  den <- if (upto == ch$segments && chain_finished(ch)) {
    as.double(ctl$n_draws) * as.double(ctl$thin)
  } else {
    sum(ch$seg_post[s])
  }
  list(bs = draws, accept = sum(ch$seg_t[s]) / den,
       rw.accept = if (ctl$rw_scale > 0) sum(ch$seg_rw[s]) / den else NA_real_)
}

kept_draws <- function(ch, upto = ch$segments) {
  sum(vapply(ch$draws[seq_len(upto)], NROW, numeric(1)))
}

# Segment lengths shared by every chain of a run, so that the chains' segments
# end at the same iterations and an interrupted run can be cut to equal
# lengths exactly. The first segment is short; each later one is sized from
# the time per iteration of the latest segment to take about `target`
# seconds, growing at most tenfold at a time and storing at most about 16 MB
# of states.
new_schedule <- function(job, ctl, p) {
  fixed <- getOption("morvane.segment_iterations") # for tests: fixed lengths
  s <- new.env(parent = emptyenv())
  s$lengths <- numeric()
  s$sec_per_iter <- NA_real_
  s$target <- getOption("morvane.segment_seconds", 1)
  s$fixed <- if (!is.null(fixed)) as.double(fixed) else NULL
  s$first <- if (identical(job$kind, "builtin")) 100 else 10
  s$cap <- max(1000, floor(2^21 / p))
  s
}

segment_length <- function(s, r) {
  if (r <= length(s$lengths)) return(s$lengths[r])
  len <- if (!is.null(s$fixed)) {
    s$fixed
  } else if (!length(s$lengths) || is.na(s$sec_per_iter)) {
    s$first
  } else {
    last <- s$lengths[length(s$lengths)]
    min(10 * last, s$cap, max(1, ceiling(s$target / s$sec_per_iter)))
  }
  s$lengths[r] <- len
  len
}

record_timing <- function(s, len, seconds) {
  s$sec_per_iter <- max(seconds, 1e-4) / len
  invisible(s)
}

# Progress of a run: a text bar over the iterations of all chains, shown when
# asked for (`progress = TRUE`), or in an interactive session once the run is
# expected to take more than a few seconds (`progress = NULL`).
new_progress <- function(mode, total) {
  p <- new.env(parent = emptyenv())
  p$mode <- mode
  p$total <- total
  p$bar <- NULL
  p$shown_at <- 0
  p
}

progress_update <- function(p, done, expected_seconds = NA) {
  if (isFALSE(p$mode)) return(invisible())
  if (is.null(p$bar)) {
    show <- isTRUE(p$mode) ||
      (interactive() && !is.na(expected_seconds) && expected_seconds > 3)
    if (!show) return(invisible())
    p$bar <- utils::txtProgressBar(min = 0, max = p$total, style = 3, file = stderr())
  }
  utils::setTxtProgressBar(p$bar, min(done, p$total))
  invisible()
}

progress_close <- function(p) {
  if (!is.null(p$bar)) close(p$bar)
  p$bar <- NULL
  invisible()
}

check_progress <- function(progress) {
  if (is.null(progress) || isTRUE(progress) || isFALSE(progress)) return(progress)
  stop_arg("`progress` must be TRUE, FALSE or NULL (a bar in interactive sessions for ",
           "runs of more than a few seconds), not ", describe_value(progress), ".")
}
