#!/bin/sh
# Runs the whole test suite under valgrind's memcheck (R -d valgrind) and
# fails on any invalid read or write, use of an uninitialised value, invalid
# free, or a "definitely lost" block allocated through the package.
#
#   sh tools/valgrind.sh [root] [filter]
set -eu
root=$(cd "${1:-.}" && pwd)
filter=${2:-}
R=${R:-R}

sh "$root/tools/install-sanitizer-deps.sh" valgrind

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-valgrind-XXXXXX")
[ -n "${MORVANE_KEEP_LOGS:-}" ] || trap 'rm -rf "$work"' EXIT INT TERM

# The ordinary build (-g -O2 as R configures it): that is the code users run.
sh "$root/tools/install-copy.sh" "$root" "$work/lib"

mkdir "$work/logs"
status=0
# %p: every process the tests fork gets a log of its own.
env MORVANE_TEST_LIBRARY="$work/lib" MORVANE_UNDER_SANITIZER=valgrind \
  "$R" --vanilla --no-echo \
    -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --track-origins=yes --num-callers=40 --suppressions=$root/tools/valgrind.supp --log-file=$work/logs/vg.%p.log" \
    -f "$root/tools/run-tests.R" --args "$root" $filter || status=$?

verdict=0
Rscript "$root/tools/valgrind-report.R" "$work"/logs/*.log || verdict=$?
if [ "$verdict" -ne 0 ]; then
  echo "valgrind: memcheck reported errors (above)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "valgrind: the test suite failed under valgrind (status $status)"
  exit "$status"
fi
echo "valgrind: no memcheck errors and no definitely lost blocks from the package"
