#!/usr/bin/env bash
# Runs one benchmark suite against its peer in the same run and prints ratios.
#   scripts/bench.sh SUITE|all
# Each suite is scripts/bench/SUITE.sh; each case in it runs the program and
# a peer doing the same work in turn, pair by pair (BENCH_RUNS pairs, at
# least five), and prints the best and median time of each, the best and
# median of the per-pair ratios with the target, peak memory and bytes
# written (helpers in scripts/bench/lib.sh). Suites:
#   bindery        Bindery, 1 GiB image, against cat + md5sum
#   bindery-fill   Bindery with 3 GiB of fill and a full 4 GiB partition, against
#                  writing and digesting the same bytes (tee + md5sum)
#   diff           fwinfo --diff of two 4 GiB update images that differ in one partition, against cmp -l
#   eccforge       eccforge, 64 MiB, 1 GiB and 4 GiB, against cat
#   hsm-parallel   1, 8 and 16 parallel jobs x 25 vellum signings on one SoftHSM2
#                  token, direct and through p11-kit server, against file keys:
#                  lost jobs, unverified outputs, jobs per second against N
#   ingot          ingot sparse and raw inputs, against simg2img and cat; ingot -t slc
#                  at 64 MiB, 1 GiB and 4 GiB against eccforge on the same bytes (and as
#                  many more pages as ingot writes for the IDBlock and the parameter)
#   unpack-many    parcelkit -unpack of 4000 items, against tar -xf of the same tree
#   vellum         vellum's digests and cipher, against openssl
#   sl-parallel    1, 4 and 8 parallel jobs x 25 vellum sl with file keys (each its own
#                  VELLUM_HOME) on the demo's loaders, against N x the one-job rate
#   sf, vf, offline  vellum sf, vf and the offline round on an update image,
#                  against one copy plus one MD5 pass, one MD5 pass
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
  # lib.sh holds the helpers the suites source; it is not a suite.
  [ "$1" != lib ] && [ -f "$s" ] || { echo "bench: no suite '$1'" >&2; return 1; }
  echo "== $1"
  bash "$s"
}

if [ "$what" = all ]; then
  for s in "$ROOT"/scripts/bench/*.sh; do
    [ "$(basename "$s")" = lib.sh ] || run_one "$(basename "$s" .sh)"
  done
else
  run_one "$what"
fi
