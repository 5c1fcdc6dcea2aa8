#!/usr/bin/env bash
# Installs, through apt-get, whatever of the build and test dependencies this
# Debian machine lacks. Does nothing when all are present.
set -euo pipefail

packages=(
  cmake make g++ pkg-config git
  libicu-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libreadline-dev
  clang libclang-rt-14-dev   # libFuzzer targets and their runtime
  dpkg-dev file              # Debian packaging (dpkg-shlibdeps)
  wngerman wfrench wswedish  # real word lists for the shell's benchmarks and tests
  libcsv-dev                 # the CSV reader's measured alternative
  nlohmann-json3-dev         # parses the shell's JSON output in the tests
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run this script as root or install sudo, or install them yourself." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
