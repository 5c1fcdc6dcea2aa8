#!/usr/bin/env bash
# Builds the Debian package tabulon3-icu: a plain Release build in
# build/package (or the directory given as the first argument), then
# `cpack -G DEB` there. Prints the path of the .deb on the last line.
#
# Needs, besides the build tools: dpkg-dev (dpkg-shlibdeps computes the
# package's dependencies) and file (CPack uses it to find the binaries).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/package}"

# What is missing on a fresh Debian machine, dpkg-dev and file included.
"$root/scripts/install-deps.sh"

for tool in cmake cpack dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package.sh: '$tool' is missing; install cmake, dpkg-dev and file" >&2
    exit 1
  fi
done

cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DTABULON_SANITIZE= \
  -DTABULON_BUILD_TESTS=OFF \
  -DTABULON_BUILD_BENCH=OFF
cmake --build "$build" -j "${TABULON_JOBS:-4}"

rm -f "$build"/tabulon3-icu_*.deb
(cd "$build" && cpack -G DEB)

deb="$(ls "$build"/tabulon3-icu_*.deb)"
echo "$deb"
