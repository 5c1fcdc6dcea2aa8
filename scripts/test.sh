#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the whole suite
# twice, plain and under AddressSanitizer with UndefinedBehaviorSanitizer; then
# the threads test under ThreadSanitizer and each fuzz target for a minute.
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

run_suite plain -DTABULON_BUILD_BENCH=ON  # benchmarks are built, not timed, here
run_suite asan -DTABULON_SANITIZE=address

# ThreadSanitizer: only the threads test and what it links.
echo "=== thread build ==="
cmake -S . -B build/thread -DTABULON_BUILD_BENCH=OFF -DTABULON_SANITIZE=thread >/dev/null
cmake --build build/thread -j "$jobs" --target threads_test
echo "=== thread tests ==="
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build/thread --output-on-failure --no-tests=error -R '(^|[.])Threads[.]'

# libFuzzer targets, 60 s each; skipped with a message without clang's runtime.
scripts/fuzz.sh
