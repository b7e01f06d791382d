#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan) and runs every fuzz
# target for the given number of seconds each (default 30).
#   scripts/fuzz.sh [seconds] [target-name-filter]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
secs=${1:-30}
filter=${2:-}

"$ROOT/scripts/deps.sh"
cd "$ROOT"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$JOBS"

work=$(mktemp -d "${TMPDIR:-/tmp}/fwfuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
shopt -s nullglob
for t in "$ROOT"/build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$t")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds="$ROOT/fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  log="$work/$name.log"
  echo "fuzz: $name for ${secs}s"
  if "$t" "$corpus" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 \
       -artifact_prefix="$work/$name-" -print_final_stats=1 >"$log" 2>&1; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz: $name clean, ${execs:-?} executions"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$log"
    for a in "$work/$name"-*; do echo "fuzz: artifact $a"; mkdir -p "$ROOT/build/fuzz/artifacts"; cp "$a" "$ROOT/build/fuzz/artifacts/"; done
    status=1
  fi
done
exit $status
