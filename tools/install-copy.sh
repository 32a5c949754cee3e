#!/bin/sh
# Installs the package from a copy of the tree into a library, without
# touching the tree itself (no object files are written there).
#
#   sh tools/install-copy.sh root library [makevars]
#
# makevars, when given, is used as the user Makevars (R_MAKEVARS_USER), so
# special compiler flags never go through ~/.R.
set -eu
root=$(cd "$1" && pwd)
lib=$2
makevars=${3:-}
R=${R:-R}

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-install-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$lib" "$work/morvane"
(cd "$root" && tar --exclude=.git --exclude=.ci --exclude='*.Rcheck' --exclude='morvane_*.tar.gz' -cf - .) |
  (cd "$work/morvane" && tar -xf -)
rm -f "$work"/morvane/src/*.o "$work"/morvane/src/*.so "$work"/morvane/src/*.dll

if [ -n "$makevars" ]; then
  R_MAKEVARS_USER=$makevars "$R" CMD INSTALL --no-test-load --library="$lib" "$work/morvane"
else
  "$R" CMD INSTALL --no-test-load --library="$lib" "$work/morvane"
fi
