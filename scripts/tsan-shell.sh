#!/usr/bin/env bash
# Pooled shell statements under ThreadSanitizer: REGEXP, upper, a collated
# ORDER BY and GROUP BY at --threads 4 over a word list, each a few times
# (a race in a one-time initialization shows only in some runs). Any report
# fails the run.
#   scripts/tsan-shell.sh BUILD_DIR [ROUNDS]
set -euo pipefail
shell=$1/tools/tabulon-icu
rounds=${2:-3}
words=/usr/share/dict/ngerman
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -r "$words" ]; then head -n 30000 "$words" > "$tmp/words"; else
  for i in $(seq 1 30000); do echo "Wört$((i * 7919 % 30000))ung"; done > "$tmp/words"; fi
from="FROM lines('$tmp/words')"
statements=(
  "SELECT line $from WHERE line REGEXP '^[A-Z].*ung\$'"
  "SELECT upper(line), lower(line, 'de') $from"
  "SELECT icu_load_collation('de_DE', 'de'); SELECT line $from ORDER BY line COLLATE de"
  "SELECT icu_load_collation('de_DE', 'de1', 'PRIMARY'); SELECT line, count(*) $from GROUP BY line COLLATE de1"
)
runs=0
for ((r = 0; r < rounds; r++)); do
  for sql in "${statements[@]}"; do
    runs=$((runs + 1))
    if ! TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
        "$shell" --threads 4 -c "$sql" > /dev/null 2> "$tmp/err"; then
      echo "tsan-shell: run $runs failed: $sql" >&2
      cat "$tmp/err" >&2
      exit 1
    fi
    if grep -q ThreadSanitizer "$tmp/err"; then
      echo "tsan-shell: report in run $runs: $sql" >&2
      cat "$tmp/err" >&2
      exit 1
    fi
  done
done
echo "tsan-shell: $runs pooled statements, no report"
