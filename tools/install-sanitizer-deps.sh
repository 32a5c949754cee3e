#!/bin/sh
# Makes sure the tools of `make asan`, `make valgrind` and `make test-clang`
# are present: gcc's AddressSanitizer and UBSan runtimes (Debian: libasan8,
# libubsan1, with libgcc-12-dev for the link-time libraries), valgrind, and
# clang++ (Debian: clang). Installs the missing ones from the
# distribution's packages with apt-get.
#
#   sh tools/install-sanitizer-deps.sh asan|valgrind|clang
set -eu
what=${1:-asan}
CC=${CC:-gcc}

have_runtime() {
  # gcc prints the bare name back when it has no such library.
  f=$("$CC" -print-file-name="$1")
  [ "$f" != "$1" ] && [ -e "$(readlink -f "$f")" ]
}

missing=""
case "$what" in
  asan)
    have_runtime libasan.so || missing="$missing libasan8 libgcc-12-dev"
    have_runtime libubsan.so || missing="$missing libubsan1 libgcc-12-dev" ;;
  valgrind)
    command -v valgrind >/dev/null 2>&1 || missing="$missing valgrind" ;;
  clang)
    command -v "${CLANGXX:-clang++}" >/dev/null 2>&1 || missing="$missing clang" ;;
  *) echo "usage: $0 asan|valgrind|clang" >&2; exit 2 ;;
esac
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "need root to install:$missing" >&2; exit 1
  fi
else
  SUDO=
fi
echo "Installing:$missing"
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
