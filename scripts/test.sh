#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the whole suite
# twice, plain and under AddressSanitizer with UndefinedBehaviorSanitizer; the
# module's tests once more as a Release build with NDEBUG and the module's
# assertions off; then the threads test under ThreadSanitizer and each fuzz
# target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

total=0 skipped=0
run_ctest() {  # build dir, extra ctest args...; adds what it ran to the tallies
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$dir/ctest.log"
  local ran
  ran=$(grep -oE 'tests failed out of [0-9]+' "$dir/ctest.log" | grep -oE '[0-9]+$' || true)
  total=$((total + ${ran:-0}))
  skipped=$((skipped + $(grep -c '(Skipped)$' "$dir/ctest.log" || true)))
}

run_suite() {  # name, extra cmake args...
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -DTABULON_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  echo "=== $name tests ==="
  run_ctest "build/$name" -j "$jobs"
}

run_suite plain -DTABULON_BUILD_BENCH=ON  # benchmarks are built, not timed, here
run_suite asan -DTABULON_SANITIZE=address

# The module without its assertions: no failure path may lean on them. Only
# the tests that exercise the module, to keep the build short.
module_tests=(case_test like_test regexp_test regexp_differential_test collation_test registration_test hostile_test
              fault_sweep_test)
echo "=== release build (NDEBUG, module assertions off) ==="
cmake -S . -B build/release-ndebug -DCMAKE_BUILD_TYPE=Release -DTABULON_MODULE_ASSERTIONS=OFF \
  -DTABULON_BUILD_BENCH=OFF >/dev/null
cmake --build build/release-ndebug -j "$jobs" --target "${module_tests[@]}"
echo "=== release tests ==="
run_ctest build/release-ndebug -j "$jobs" --no-tests=error \
  -R "^($(IFS='|'; echo "${module_tests[*]}"))[.]"

# ThreadSanitizer: the threads test, the pool's spilling sort and the shell.
echo "=== thread build ==="
cmake -S . -B build/thread -DTABULON_BUILD_BENCH=OFF -DTABULON_SANITIZE=thread >/dev/null
cmake --build build/thread -j "$jobs" --target threads_test memory_limit_test tabulon-icu tabulon3_icu
echo "=== thread tests ==="
TSAN_OPTIONS=halt_on_error=1 \
  run_ctest build/thread --no-tests=error -R '^(threads_test|memory_limit_test)[.]'
# The shell itself, pooled statements over a word list, a few times each.
scripts/tsan-shell.sh build/thread 3

# libFuzzer targets, 60 s each; skipped with a message without clang's runtime.
scripts/fuzz.sh

# Every suite above stops the script on a failure, so reaching here means all passed.
echo "tests: $((total - skipped)) passed, 0 failed, $skipped skipped"
