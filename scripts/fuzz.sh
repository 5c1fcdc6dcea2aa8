#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/fuzz) and runs each for a bounded time
# on a scratch copy of its seed corpus, so that the corpus in the tree stays
# as it is.
#
#   scripts/fuzz.sh          60 seconds per target
#   scripts/fuzz.sh 600      ten minutes per target
#
# Without clang's fuzzer runtime it says so and skips.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build/fuzz
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

skip() {
  echo "fuzz: skipped: $*"
  exit 0
}

command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 ||
  skip "clang and clang++ are not installed (Debian: clang, libclang-rt-<version>-dev)"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
  >"$probe/probe.cpp"
clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/log" ||
  skip "clang's fuzzer runtime is missing (Debian: libclang-rt-<version>-dev): $(head -n 1 "$probe/log")"

targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || skip "no fuzz targets under fuzz/"

echo "=== fuzz build ==="
CC=clang CXX=clang++ cmake -S . -B "$build" -DTABULON_FUZZ=ON -DTABULON_BUILD_TESTS=OFF \
  -DTABULON_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

echo "=== fuzz runs, ${seconds} s per target ==="
summary=()
for name in "${targets[@]}"; do
  seeds=fuzz/corpus/${name%_fuzz}
  work=$build/run/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  [ -d "$seeds" ] && cp -R "$seeds/." "$work/corpus/"
  log=$work/log
  # -timeout: a single input running that long counts as a hang.
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $name FAILED; the input that failed is in $work/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  line="$name: ${runs:-?} executions in ${seconds} s, corpus $(ls "$work/corpus" | wc -l) inputs"
  echo "fuzz: $line"
  summary+=("$line")
done

echo "=== fuzz summary ==="
printf '  %s\n' "${summary[@]}"
