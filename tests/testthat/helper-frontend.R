# Helpers of the tests of the exported front end (its model is
# fe_poisson_model(), helper-models.R).

# The caller's generator state, to check what a call leaves behind.
fe_rng_state <- function() {
  list(kind = RNGkind(), seed = get(".Random.seed", envir = globalenv()))
}

# Evaluates expr without the warning that a build without OpenMP gives for
# threads > 1: such a build must give the same draws all the same.
without_openmp_warning <- function(expr) {
  withCallingHandlers(expr, morvane_threads_warning = function(w) {
    if (grepl("no OpenMP", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
  })
}
