# The compiled routines called with their arguments given by name, in
# a named list: the helpers put them in the routine's own order, so no test
# spells out 9 to 16 positional arguments. Language objects among the values
# are passed as they are, not evaluated.

call_routine <- function(fn, args) {
  expected <- names(formals(fn))
  if (!setequal(names(args), expected) || anyDuplicated(names(args))) {
    stop("arguments ", paste(sort(names(args)), collapse = ", "), " do not match ",
         paste(expected, collapse = ", "))
  }
  do.call(fn, unname(args[expected]), quote = TRUE)
}

likelihood_routine <- function(args) call_routine(morvane:::sampling_likelihood_cpp, args)
builtin_routine <- function(args) call_routine(morvane:::sampling_mh_cpp, args)
blocked_routine <- function(args) call_routine(morvane:::sampling_mh_blocked_cpp, args)
# The callback routine's list also carries the log-likelihood at the final
# state (attribute "final_loglik") for the runs continued from there; the
# tests of the chain itself compare the list without it.
callback_routine <- function(args) {
  out <- call_routine(morvane:::sampling_mh_family_cpp, args)
  attr(out, "final_loglik") <- NULL
  out
}

# args with the named elements of `...` replaced (NULL values included).
with_args <- function(args, ...) utils::modifyList(args, list(...), keep.null = TRUE)

# The chain controls both samplers take, with the tests' usual defaults.
chain_controls <- function(n_draws = 20L, burnin = 0L, thin = 1L, df = 4, rw_scale = 0) {
  list(n_draws = n_draws, burnin = burnin, thin = thin, df = df, rw_scale = rw_scale)
}
