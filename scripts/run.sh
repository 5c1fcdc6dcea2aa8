#!/usr/bin/env bash
# The main job: builds the module and the shell on first use, then runs the
# module's functions over SQL. With arguments, passes them to the shell;
# without, runs the examples from the README.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/release/tools/tabulon-icu ] || [ ! -f build/release/libtabulon3_icu.so ]; then
  scripts/install-deps.sh
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTABULON_BUILD_TESTS=OFF \
        -DTABULON_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target tabulon-icu tabulon3_icu >/dev/null
fi
shell=build/release/tools/tabulon-icu
if [ $# -gt 0 ]; then
  exec "$shell" "$@"
fi
"$shell" --header -c "SELECT upper('straße'), lower('ÀÉÎ'), like('är%', 'ÄRGER'), regexp('\p{L}+', 'Ωμέγα');"
"$shell" -c "SELECT icu_load_collation('de_DE', 'german');
SELECT line FROM lines('examples/words.txt') WHERE line REGEXP '(?i)[a-zäöüß]*e[a-zäöüß]*' ORDER BY line COLLATE german;"
