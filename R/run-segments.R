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
#
# This file is the segment loop only: one segment of a chain, and the
# lengths of the segments. What a chain is lies in R/run-jobs.R; where its
# segments run, in the executors (R/exec-loop.R).

# Runs the next `len` iterations of chain `ch` (fewer if the chain ends
# sooner) and returns the updated chain. Chains with a stream of their own
# (`seed`) switch the generator to it; a single chain uses the caller's.
run_segment <- function(def, ch, len, threads) {
  len <- min(len, ch$total - ch$done)
  burn <- min(ch$burn_left, len)
  kept <- len - burn
  if (!is.null(ch$seed)) assign(".Random.seed", ch$seed, envir = globalenv())
  out <- if (kept == 0) {
    call_sampler(def, ch, len - 1, 1, threads)
  } else {
    call_sampler(def, ch, burn, kept, threads)
  }
  if (!is.null(ch$seed)) ch$seed <- get(".Random.seed", envir = globalenv())
  # The routine's working vectors, a few of length n, are garbage now. R's
  # collector, whose threshold grows with the memory in use, would let many
  # segments' worth of them pile up beside a large model matrix; a collection
  # of the young generation frees them for the cost of a few milliseconds.
  if (length(def$model$X) >= 1e6) gc(verbose = FALSE, full = FALSE)
  bs <- out$bs
  ch$state <- bs[nrow(bs), ]
  value <- attr(out, "final_loglik", exact = TRUE)
  ch$value <- if (is.null(value)) NA_real_ else value
  ch$burn_left <- ch$burn_left - burn
  draws <- NULL
  t_count <- rw_count <- 0
  if (kept > 0) {
    draws <- if (def$thin == 1L) bs else {
      # rows whose post-burn-in iteration j has (j - 1) %% thin == 0
      first <- (def$thin - ch$post_done %% def$thin) %% def$thin + 1
      bs[if (first <= kept) seq(first, kept, by = def$thin) else integer(), , drop = FALSE]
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

# Segment lengths shared by every chain of a run, so that the chains' segments
# end at the same iterations and an interrupted run can be cut to equal
# lengths exactly. The first segment is short; each later one is sized from
# the time per iteration of the latest segment to take about `target`
# seconds, growing at most tenfold at a time and storing at most about 16 MB
# of states.
new_schedule <- function(def, p) {
  fixed <- getOption("morvane.segment_iterations") # for tests: fixed lengths
  s <- new.env(parent = emptyenv())
  s$lengths <- numeric()
  s$sec_per_iter <- NA_real_
  s$target <- getOption("morvane.segment_seconds", 1)
  s$fixed <- if (!is.null(fixed)) as.double(fixed) else NULL
  s$first <- model_kind(def$model$kind)$first_segment
  # A Hamiltonian iteration costs about two passes per leapfrog step where
  # a t iteration costs one: its first segment is as long in time.
  if (identical(def$move, "hmc")) s$first <- max(1, ceiling(s$first / (2 * def$steps)))
  s$cap <- max(1000, floor(2^21 / p))
  # The compiled sampler's random walk keeps the state's linear predictor and
  # rebuilds it from the state every walk_rebuild_interval iterations, as it
  # does at the start of each call: segments of whole multiples of that
  # length restart where an uninterrupted run rebuilds, so its log
  # posteriors are the same doubles. The glm posterior and rows sharded over
  # nodes walk the same way.
  kept_walk <- def$model$kind %in% c("builtin", "glm", "sharded", "sharded_glm") && isTRUE(def$rw_scale > 0)
  s$multiple <- if (kept_walk) sampling_limit("walk_rebuild_interval") else 1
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
  if (is.null(s$fixed)) len <- s$multiple * ceiling(len / s$multiple)
  s$lengths[r] <- len
  len
}

record_timing <- function(s, len, seconds) {
  s$sec_per_iter <- max(seconds, 1e-4) / len
  invisible(s)
}
