#!/usr/bin/env bash
# The main job: builds the module and the shell (installing what is missing on
# first use, then incrementally), and runs the module's functions over SQL in
# the shell. With arguments, passes them to the shell; without, runs the
# examples from the README.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
if [ ! -f "$build/CMakeCache.txt" ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTABULON_BUILD_TESTS=OFF \
        -DTABULON_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target tabulon-icu tabulon3_icu >/dev/null
shell="$build/tools/tabulon-icu"
if [ $# -gt 0 ]; then
  exec "$shell" "$@"
fi
"$shell" --header -c "SELECT upper('straße'), lower('ÀÉÎ'), like('är%', 'ÄRGER'), regexp('\p{L}+', 'Ωμέγα');"
"$shell" -c "SELECT icu_load_collation('de_DE', 'german');
SELECT line FROM lines('$root/examples/words.txt') WHERE line REGEXP '(?i)[a-zäöüß]*e[a-zäöüß]*'
ORDER BY line COLLATE german;"
