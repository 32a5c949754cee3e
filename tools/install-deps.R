# Installs the packages that building, testing and the demo need, when absent,
# from the repositories configured in R.
needed <- c("Rcpp", "testthat", "coda", "mgcv")
extra <- commandArgs(trailingOnly = TRUE)
needed <- unique(c(needed, extra))
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("Installing: ", paste(missing, collapse = ", "))
  options(Ncpus = max(1L, parallel::detectCores()))
  install.packages(missing)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
