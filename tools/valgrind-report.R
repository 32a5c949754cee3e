# Reads valgrind memcheck logs and fails when any of them reports a memory
# error, or a "definitely lost" block whose allocation stack passes through
# the package's shared library. Prints every such record in full.
#
#   Rscript tools/valgrind-report.R log...
logs <- commandArgs(trailingOnly = TRUE)
if (!length(logs)) {
  cat("valgrind-report: no logs (valgrind did not run)\n")
  quit(status = 1)
}

# Headlines of memcheck's error kinds; any of them is a fault.
error_kinds <- c("Invalid read", "Invalid write", "Invalid free", "Mismatched free",
                 "Conditional jump or move depends on uninitialised",
                 "Use of uninitialised value", "uninitialised byte",
                 "Source and destination overlap", "Argument 'size' of function",
                 "Invalid memory pool", "contains uninitialised", "Jump to the invalid address",
                 "Process terminating with default action of signal")
ours <- "morvane\\.so|/morvane/src/|morvane::"

records_of <- function(lines) {
  # A record is a run of "==PID== text" lines ended by an empty "==PID==" line.
  body <- sub("^==[0-9]+== ?", "", lines)
  blank <- body == ""
  id <- cumsum(blank)
  split(body[!blank], id[!blank])
}

bad <- 0L
processes <- 0L
for (log in logs) {
  lines <- readLines(log, warn = FALSE)
  if (!length(lines)) next
  processes <- processes + 1L
  for (rec in records_of(lines)) {
    head <- rec[[1]]
    is_error <- any(vapply(error_kinds, grepl, logical(1), x = head, fixed = TRUE))
    is_our_leak <- grepl("definitely lost in loss record", head, fixed = TRUE) &&
      any(grepl(ours, rec))
    if (is_error || is_our_leak) {
      bad <- bad + 1L
      cat("---- ", basename(log), "\n", paste(rec, collapse = "\n"), "\n", sep = "")
    }
  }
  summary <- grep("ERROR SUMMARY:", lines, value = TRUE)
  cat(basename(log), ": ", if (length(summary)) sub("^==[0-9]+== ", "", summary[[1]]) else
        "no summary (a fork that exec'd an untraced program, or a crash)", "\n", sep = "")
}
cat(sprintf("valgrind-report: %d process log(s), %d fault record(s)\n", processes, bad))
quit(status = if (bad > 0) 1 else 0)
