#!/bin/sh
# Builds the module with AddressSanitizer and UBSan into a temporary library
# and runs the whole test suite against it. Fails when the suite fails or
# when either sanitizer reports anything, in this process or in any R
# process the tests start.
#
#   sh tools/asan.sh [root] [filter]
set -eu
root=$(cd "${1:-.}" && pwd)
filter=${2:-}
CC=${CC:-gcc}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}

sh "$root/tools/install-sanitizer-deps.sh" asan

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-asan-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# User Makevars in a file of its own: CXX is used to compile and to link, so
# the sanitizer runtimes are linked into morvane.so as well.
# float-cast-overflow is not part of gcc's "undefined": a double beyond the
# ints (or NaN) cast to one, as a hostile count in a message would be.
flags="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow"
{
  for v in CXX CXX11 CXX14 CXX17 CXX20; do
    c=$("$R" CMD config "$v" 2>/dev/null || true)
    [ -n "$c" ] && echo "$v = $c $flags"
  done
  for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do
    echo "$v = -g -O1"
  done
} > "$work/Makevars"
cat "$work/Makevars"

sh "$root/tools/install-copy.sh" "$root" "$work/lib" "$work/Makevars"

# R is not built with the sanitizer, so its runtime has to be preloaded. R
# does not free everything it allocates before it exits (by design), so leak
# detection is off: leaks of the package are the business of `make valgrind`
# and tests/testthat/test-memory.R. R also counts on malloc returning NULL
# when memory runs out (that is how "cannot allocate vector of size ..."
# comes about), which the sanitizer's allocator does only when told to.
libasan=$(readlink -f "$("$CC" -print-file-name=libasan.so)")
mkdir "$work/reports"
{
  env LD_PRELOAD="$libasan" \
      ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1:log_path=$work/reports/asan" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/reports/ubsan" \
      MORVANE_TEST_LIBRARY="$work/lib" MORVANE_UNDER_SANITIZER=asan \
      "$RSCRIPT" "$root/tools/run-tests.R" "$root" $filter &&
    echo 0 > "$work/status" || echo $? > "$work/status"
} 2>&1 | tee "$work/output"
status=$(cat "$work/status")

# Reports go to the log files; UBSan writes to the output when it shares the
# process with ASan, so look there too.
if [ -n "$(ls "$work/reports")" ] ||
   grep -q -E 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer' "$work/output"; then
  for f in "$work"/reports/*; do
    [ -f "$f" ] && { echo "==== $f"; cat "$f"; }
  done
  grep -E -A20 'runtime error:|ERROR: AddressSanitizer' "$work/output" || true
  echo "asan: sanitizer reports found (above)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "asan: the test suite failed under the sanitizers (status $status)"
  exit "$status"
fi
echo "asan: no sanitizer reports"
