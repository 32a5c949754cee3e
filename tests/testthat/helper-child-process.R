# A new R process for what must not depend on the state this one is in
# (a crash or hang, or the memory a call peaks at, which the collector's
# thresholds left by earlier tests change).

# Runs `code` (a character vector of R lines) in a new R process that finds
# the package where this one does; returns its output lines and exit
# status, or status "timeout" after `timeout` seconds.
run_child <- function(code, timeout = 90) {
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  on.exit(unlink(c(script, out)))
  writeLines(code, script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                     stdout = out, stderr = out, timeout = timeout,
                                     env = paste0("R_LIBS=", shQuote(libs))))
  list(status = if (identical(status, 124L)) "timeout" else status,
       output = if (file.exists(out)) readLines(out, warn = FALSE) else character())
}
