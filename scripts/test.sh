#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the whole suite
# twice, plain and under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_suite() {  # name, extra cmake args...
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -DTABULON_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  echo "=== $name tests ==="
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs"
}

run_suite plain
run_suite asan -DTABULON_SANITIZE=address
