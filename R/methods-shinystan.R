#' ShinyStan for a result
#'
#' `launch_shinystan()` opens the ShinyStan app on the draws of a result:
#' its iterations x chains x parameters array ([as.array()][as.array.morvane_mh],
#' auxiliary parameters included), with the burn-in counted as warm-up that
#' is not stored. The generic belongs to the shinystan package.
#'
#' @param object An object of class `"morvane_mh"`.
#' @param model_name Name shown for the model; by default the call's
#'   function.
#' @param note Text for the app's notepad.
#' @param rstudio Passed to `shinystan::launch_shinystan()`.
#' @param ... Passed to `shinystan::launch_shinystan()` (and on to
#'   `shiny::runApp()`).
#' @return What `shinystan::launch_shinystan()` returns.
#' @exportS3Method shinystan::launch_shinystan
launch_shinystan.morvane_mh <- function(object, model_name = NULL, note = NULL,
                                        rstudio = getOption("shinystan.rstudio"), ...) {
  shinystan::launch_shinystan(shinystan_object(object, model_name, note), rstudio = rstudio,
                              ...)
}

shinystan_object <- function(object, model_name = NULL, note = NULL) {
  if (!requireNamespace("shinystan", quietly = TRUE)) {
    stop_arg("launch_shinystan() needs the shinystan package.")
  }
  if (is.null(model_name)) {
    model_name <- if (is.call(object$call)) paste(deparse(object$call[[1L]]), "fit") else "morvane fit"
  }
  a <- as.array.morvane_mh(object)
  shinystan::as.shinystan(unname_dim_names(a), model_name = model_name, warmup = 0,
                          note = note)
}

# shinystan takes the parameter names from the third dimension only.
unname_dim_names <- function(a) {
  dimnames(a) <- list(NULL, NULL, dimnames(a)[[3L]])
  a
}
