# Installs the R packages that building, testing, the demo and the examples
# use, when absent. Where the machine is Debian-like and we are root, the
# distribution's prebuilt r-cran-* packages come first (seconds, where a
# source build of the graphics stack from CRAN takes many minutes); whatever
# is still missing then comes from the repositories configured in R.
#
#   Rscript tools/install-deps.R [extra packages ...]
needed <- c("Rcpp", "testthat", "coda", "mgcv", "Matrix", "MASS", "posterior", "bayesplot", "loo",
            "rstantools", "ggplot2")
# Used by the tests and benchmarks that compare with them when present
# (rstanarm; rstan, which comes with it; brms), by the methods registered
# for them when present (emmeans, shinystan), or by a benchmark only (lme4,
# the data of bench/bench-postprocess.R), or by the tests of clusters made by
# other packages (parallelly; snow over Rmpi); taken only where the
# distribution ships them built, since a source build takes far longer than
# the rest together.
prebuilt_only <- c("rstanarm", "rstan", "brms", "lme4", "emmeans", "shinystan", "parallelly",
                   "Rmpi", "snow")
extra <- commandArgs(trailingOnly = TRUE)
needed <- unique(c(needed, extra))
have <- function(pkgs) vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)
missing <- needed[!have(needed)]

apt_known <- function(debs) {
  debs[vapply(debs, function(d) {
    out <- suppressWarnings(system2("apt-cache", c("show", "--no-all-versions", d),
                                    stdout = TRUE, stderr = FALSE))
    length(out) > 0L
  }, logical(1))]
}

apt_install <- function(pkgs) {
  if (!nzchar(Sys.which("apt-get")) || !identical(unname(Sys.info()[["user"]]), "root")) {
    return(invisible(FALSE))
  }
  debs <- paste0("r-cran-", tolower(pkgs))
  known <- apt_known(debs)
  if (length(known) < length(debs)) {
    # A new machine may not have fetched the package lists yet.
    system2("apt-get", c("update", "-qq"))
    known <- apt_known(debs)
  }
  if (!length(known)) return(invisible(FALSE))
  message("Installing from the distribution: ", paste(known, collapse = ", "))
  status <- system2("env", c("DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y",
                             "-qq", "--no-install-recommends", known))
  invisible(status == 0L)
}

optional <- prebuilt_only[!have(prebuilt_only)]
if (length(missing) || length(optional)) {
  apt_install(c(missing, optional))
  missing <- missing[!have(missing)]
}
# Rmpi loads libmpi.so, which only OpenMPI's development package provides.
if ("Rmpi" %in% optional && !have("Rmpi") && nzchar(Sys.which("apt-get")) &&
    identical(unname(Sys.info()[["user"]]), "root")) {
  system2("env", c("DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-qq",
                   "--no-install-recommends", "libopenmpi-dev"))
}
if (length(missing)) {
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  options(Ncpus = max(1L, parallel::detectCores()))
  install.packages(missing)
  still <- missing[!have(missing)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
