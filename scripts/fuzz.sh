#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan) and runs every fuzz
# target for the given number of seconds each (default 30), as many at once
# as there are cores, each starting from its seeds under fuzz/corpus/.
#   scripts/fuzz.sh [seconds] [target-name-filter]
# FUZZ_BUILD_DIR (default build/fuzz) names the build directory.
# A target that fails prints the end of its log; its inputs are kept in
# <build>/artifacts/ and the script exits 1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
secs=${1:-30}
filter=${2:-}
case "$secs" in ''|*[!0-9]*) echo "fuzz: seconds must be a whole number, got '$secs'" >&2; exit 2;; esac

"$ROOT/scripts/deps.sh"
cd "$ROOT"
build=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$JOBS"

work=$(mktemp -d "${TMPDIR:-/tmp}/fwfuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"

# One target: copy its seeds, run it, report. Exit status 1 on a failure.
run_target() {
  local t=$1 name corpus seeds log
  name=$(basename "$t")
  corpus="$work/$name.corpus"
  log="$work/$name.log"
  mkdir -p "$corpus"
  for seeds in "$ROOT/fuzz/corpus/$name" "$ROOT/fuzz/corpus/${name%_fuzz}"; do
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  done
  if "$t" "$corpus" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 \
       -artifact_prefix="$work/$name-" -print_final_stats=1 >"$log" 2>&1; then
    local execs
    execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz: $name clean, ${execs:-?} executions in ${secs}s"
    return 0
  fi
  {
    echo "fuzz: $name FAILED"
    tail -n 40 "$log"
    mkdir -p "$artifacts"
    for a in "$work/$name"-*; do
      [ -e "$a" ] || continue
      cp "$a" "$artifacts/"
      echo "fuzz: input kept as $artifacts/$(basename "$a")"
    done
  }
  return 1
}

targets=()
while IFS= read -r t; do
  name=$(basename "$t")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  targets+=("$t")
done < <(find "$build/fuzz" -type f -name '*_fuzz' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets found${filter:+ matching '$filter'}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${secs}s each, $JOBS at a time"

status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
[ "$status" -eq 0 ] && echo "fuzz: all targets clean" || echo "fuzz: some targets FAILED"
exit $status
