#!/bin/sh
# Builds the module with clang++ into a temporary library and runs the test
# suite against it. C++ leaves the evaluation order of a call's arguments
# to the compiler (gcc goes right to left, clang left to right), so this
# run catches code whose behaviour depends on it; clang is also the
# compiler of CRAN's macOS builds, which have no OpenMP: this build leaves
# OpenMP out too, so the suite also runs where threads are unavailable.
#
#   sh tools/clang.sh [root] [filter]
set -eu
root=$(cd "${1:-.}" && pwd)
filter=${2:-}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
CLANGXX=${CLANGXX:-clang++}

sh "$root/tools/install-sanitizer-deps.sh" clang

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-clang-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# A user Makevars of its own (R_MAKEVARS_USER), never ~/.R: every C++
# compiler variable R knows, with its language standard flag kept.
{
  for v in CXX CXX11 CXX14 CXX17 CXX20; do
    c=$("$R" CMD config "$v" 2>/dev/null || true)
    [ -n "$c" ] || continue
    std=$(printf '%s\n' "$c" | sed -n 's/.*\(-std=[^ ]*\).*/\1/p')
    echo "$v = $CLANGXX${std:+ $std}"
  done
  echo "SHLIB_OPENMP_CXXFLAGS ="
} > "$work/Makevars"
cat "$work/Makevars"

sh "$root/tools/install-copy.sh" "$root" "$work/lib" "$work/Makevars" 2>&1 | tee "$work/install.log"
if ! grep -q "^$CLANGXX " "$work/install.log"; then
  echo "clang: the module was not compiled with $CLANGXX (see the log above)"
  exit 1
fi

status=0
MORVANE_TEST_LIBRARY="$work/lib" "$RSCRIPT" "$root/tools/run-tests.R" "$root" $filter || status=$?
if [ "$status" -ne 0 ]; then
  echo "clang: the test suite failed against the clang build (status $status)"
  exit "$status"
fi
echo "clang: the test suite passed against the clang build"
