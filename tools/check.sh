#!/bin/sh
# R CMD build and R CMD check --as-cran --no-manual on a copy of the tree.
# Fails when the check reports any ERROR or WARNING; NOTEs are printed and
# explained in README.md ("Development").
#
#   sh tools/check.sh [root]
set -eu
root=$(cd "${1:-.}" && pwd)
R=${R:-R}

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-check-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Build from a copy so that concurrent work in the tree never sees the
# build products (object files, the tarball, the .Rcheck directory).
mkdir "$work/morvane"
(cd "$root" && tar --exclude=.git --exclude='*.Rcheck' --exclude='morvane_*.tar.gz' -cf - .) |
  (cd "$work/morvane" && tar -xf -)
rm -f "$work"/morvane/src/*.o "$work"/morvane/src/*.so "$work"/morvane/src/*.dll

cd "$work"
"$R" CMD build --no-manual morvane
tarball=$(ls morvane_*.tar.gz)

# Compile with the warnings CRAN's own gcc checks turn on; the check reports
# any compiler warning in the installation log as a WARNING.
cat > Makevars <<'MK'
CXXFLAGS = -g -O2 -Wall -pedantic
CXX11FLAGS = -g -O2 -Wall -pedantic
CXX14FLAGS = -g -O2 -Wall -pedantic
CXX17FLAGS = -g -O2 -Wall -pedantic
CXX20FLAGS = -g -O2 -Wall -pedantic
MK

# The incoming-feasibility check asks CRAN's servers about the package name
# and URLs; offline that can only fail, and it says nothing about the code.
# The tests run again here, from the built tarball, as CRAN runs them: that
# also catches a test that needs a file the tarball leaves out. Extra check
# arguments (--no-tests, say) can be given in MORVANE_CHECK_ARGS.
R_MAKEVARS_USER="$work/Makevars" \
_R_CHECK_CRAN_INCOMING_REMOTE_=false \
_R_CHECK_FORCE_SUGGESTS_=true \
  "$R" CMD check --as-cran --no-manual ${MORVANE_CHECK_ARGS:-} "$tarball" || true

log=morvane.Rcheck/00check.log
if [ ! -f "$log" ]; then
  echo "check: R CMD check produced no log" >&2
  exit 1
fi
status=$(grep '^Status:' "$log" || echo "Status: no status line")
echo "check: $status"
case "$status" in
  *ERROR*|*WARNING*|*"no status line"*)
    # Show the details of what failed before giving up.
    for f in morvane.Rcheck/00install.out morvane.Rcheck/tests/testthat.Rout.fail; do
      [ -f "$f" ] && { echo "==== $f"; tail -n 60 "$f"; }
    done
    exit 1 ;;
esac
exit 0
