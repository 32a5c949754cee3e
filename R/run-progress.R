# Progress of a run: a text bar over the iterations of all chains, shown when
# asked for (`progress = TRUE`), or in an interactive session once the run is
# expected to take more than a few seconds (`progress = NULL`). Only this
# process shows it: its executor reports the segments that the chains
# complete wherever they run.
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
# The bar after a step of the run: the iterations done by all chains, and the
# time the run is expected to take, from the time per iteration of
# `timing` (the schedule here, or the workers' plan) shared over `workers`.
report_progress <- function(st, prog, timing, workers, done = NULL) {
  if (is.null(done)) done <- sum(vapply(st$runs, `[[`, numeric(1), "done"))
  left <- (prog$total - done) * timing$sec_per_iter / workers
  progress_update(prog, done, proc.time()[[3L]] - st$started + left)
}
