#!/bin/sh
# Runs the test suite under valgrind's memcheck (R -d valgrind) and fails on
# any invalid read or write, use of an uninitialised value, invalid free, or
# a "definitely lost" block allocated through the package.
#
#   sh tools/valgrind.sh [root] [filter...]
#
# With no filter the whole suite runs in one R process. With one filter (a
# regular expression on test file names) the matching files run in one
# process. With several, each runs in a process of its own, in the order
# given, so that a run cut short by time still covers the first ones; the
# verdict of each is printed as it ends.
set -eu
root=$(cd "${1:-.}" && pwd)
[ "$#" -gt 0 ] && shift
R=${R:-R}

sh "$root/tools/install-sanitizer-deps.sh" valgrind

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-valgrind-XXXXXX")
[ -n "${MORVANE_KEEP_LOGS:-}" ] || trap 'rm -rf "$work"' EXIT INT TERM
echo "valgrind: logs in $work/logs"

# The ordinary build (-g -O2 as R configures it): that is the code users run.
sh "$root/tools/install-copy.sh" "$root" "$work/lib"

# run_one NAME [FILTER]: one R process under memcheck; its logs go to
# $work/logs/NAME. Sets status and verdict.
status=0
verdict=0
run_one() {
  name=$1
  mkdir -p "$work/logs/$name"
  s=0
  start=$(date +%s)
  # %p: every process the tests fork gets a log of its own.
  env MORVANE_TEST_LIBRARY="$work/lib" MORVANE_UNDER_SANITIZER=valgrind \
    "$R" --vanilla --no-echo \
      -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --track-origins=yes --num-callers=40 --suppressions=$root/tools/valgrind.supp --log-file=$work/logs/$name/vg.%p.log" \
      -f "$root/tools/run-tests.R" --args "$root" ${2:-} || s=$?
  v=0
  Rscript "$root/tools/valgrind-report.R" "$work/logs/$name"/*.log || v=$?
  echo "valgrind: [$name] tests status $s, memcheck verdict $v, $(( $(date +%s) - start )) s"
  [ "$s" -eq 0 ] || status=$s
  [ "$v" -eq 0 ] || verdict=$v
}

if [ "$#" -le 1 ]; then
  run_one all "${1:-}"
else
  for f in "$@"; do
    run_one "$f" "$f"
  done
fi

if [ "$verdict" -ne 0 ]; then
  echo "valgrind: memcheck reported errors (above)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "valgrind: the test suite failed under valgrind (status $status)"
  exit "$status"
fi
echo "valgrind: no memcheck errors and no definitely lost blocks from the package"
