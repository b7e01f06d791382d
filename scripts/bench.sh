#!/usr/bin/env bash
# Runs one benchmark suite against its peer in the same run and prints ratios.
#   scripts/bench.sh eccforge|bindery|ingot|vellum|all
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
what=${1:-all}

"$ROOT/scripts/deps.sh"
cd "$ROOT"
cmake --preset release >/dev/null
cmake --build --preset release -j"$JOBS" >/dev/null
export BIN="$ROOT/build/release/bin" BENCH_BIN="$ROOT/build/release/bench"
export BENCH_WORK=${BENCH_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/fwbench.XXXXXX")}
trap 'rm -rf "$BENCH_WORK"' EXIT

run_one() {
  local s="$ROOT/scripts/bench/$1.sh"
  [ -f "$s" ] || { echo "bench: no suite '$1'" >&2; return 1; }
  echo "== $1"
  bash "$s"
}

if [ "$what" = all ]; then
  for s in "$ROOT"/scripts/bench/*.sh; do run_one "$(basename "$s" .sh)"; done
else
  run_one "$what"
fi
