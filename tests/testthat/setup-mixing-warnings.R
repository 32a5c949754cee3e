# Most tests run chains far too short to mix, on purpose; the warnings about
# that would only bury the ones a test is looking for. The tests of the
# warnings switch them back on locally.
local({
  old <- options(morvane.warn_mixing = FALSE)
  withr::defer(options(old), teardown_env())
})
