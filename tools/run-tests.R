# Installs the package from a copy of this checkout into a fresh temporary
# library and runs the test suite against that installation. Prints a final
# line "N passed, N failed" and exits non-zero when anything failed.
#
#   Rscript tools/run-tests.R [root] [filter]
#
# root defaults to the current directory; filter is a regular expression on
# test file names, as testthat's `filter` argument.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(if (length(args) >= 1) args[[1]] else ".")
filter <- if (length(args) >= 2) args[[2]] else NULL

# MORVANE_TEST_LIBRARY names a library that already holds an installation
# (an instrumented build, for instance); the tests then run against it.
prebuilt <- Sys.getenv("MORVANE_TEST_LIBRARY")
if (nzchar(prebuilt)) {
  lib <- normalizePath(prebuilt)
} else {
  # Build from a copy so that concurrent runs never share object files.
  work <- tempfile("morvane-src-")
  dir.create(work)
  src <- file.path(work, "morvane")
  dir.create(src)
  entries <- setdiff(list.files(root, all.files = TRUE, no.. = TRUE), c(".git", ".ci"))
  file.copy(file.path(root, entries), src, recursive = TRUE)
  unlink(list.files(file.path(src, "src"), pattern = "\\.(o|so|dll)$", full.names = TRUE))

  lib <- file.path(work, "lib")
  dir.create(lib)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(lib)),
                      shQuote(src)))
  if (status != 0) {
    cat("0 passed, 1 failed\n")
    quit(status = 1)
  }
}
.libPaths(c(lib, .libPaths()))
# Child R processes started by the tests (forks, PSOCK workers) see it too.
Sys.setenv(R_LIBS = paste(c(lib, .libPaths()[-1]), collapse = .Platform$path.sep))

library(testthat)
results <- testthat::test_dir(file.path(root, "tests", "testthat"), filter = filter,
                              package = "morvane", load_package = "installed",
                              stop_on_failure = FALSE,
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
