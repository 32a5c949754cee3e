# The limits of the compiled routines (threads, batch sizes, the size of a
# pass that stays on one thread), as they report them: read once, on first
# use, so that the R side's checks and defaults cannot drift from theirs.

limits_cache <- new.env(parent = emptyenv())

sampling_limit <- function(name) {
  if (is.null(limits_cache$values)) limits_cache$values <- sampling_limits_cpp()
  limits_cache$values[[name]]
}
