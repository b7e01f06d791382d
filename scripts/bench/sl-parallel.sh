#!/usr/bin/env bash
# Parallel file-key signing: N = 1, 4 and 8 jobs at once, each its own
# VELLUM_HOME (setting.ini, key pair, a copy of the demo's loader) signing
# that loader with vellum sl BENCH_SL_RUNS times (default 25) in a row, for
# the demo's new-format loader (signed in place, RSA-PSS) and its old-format
# one (unpacked and packed again by ldrjoin, raw RSA). Each round measures
# N = 1, 4, 8 in turn (BENCH_RUNS rounds, at least five); printed: the
# median rate in signings per second for each N and its ratio to N times the
# one-job rate of the same round. Target: ratio >= 0.75 at every N.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ROOT=${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

w="$BENCH_WORK/sl-parallel"
rm -rf "$w"
mkdir -p "$w"
bash "$ROOT/scripts/demo_pipeline.sh" "$BIN" "$w/demo" >/dev/null 2>&1 || true
[ -e "$w/demo/src/loader_new.bin" ] && [ -e "$w/demo/src/loader_old.bin" ] ||
  { echo "bench: the demo pipeline made no sample loaders" >&2; exit 1; }
mkdir -p "$w/tools"
for p in vellum ldrjoin; do cp "$BIN/$p" "$w/tools/$p"; done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$w/priv.pem" 2>/dev/null
openssl pkey -in "$w/priv.pem" -pubout -out "$w/pub.pem"
runs=${BENCH_SL_RUNS:-25}
rounds=${BENCH_RUNS:-5}
((rounds >= 5)) || rounds=5

# home J CHIP LOADER: job J's VELLUM_HOME with the pair, the chip and its loader.
home() {
  local h="$w/job$1"
  rm -rf "$h"
  mkdir -p "$h/sign"
  cat >"$h/setting.ini" <<INI
[System]
using_hsm=false
select_private_key=$w/priv.pem
select_public_key=$w/pub.pem
support_chip=ZT1100|ZT2200
select_chip=$2
new_idb=ZT2200
hard_sign_pss=ZT2200
hard_sign_big_hash=
sign_state=
sign_out=$h/sign
sign_flag=
sign_soft_version=
sign_nonce=
sign_cert=
sign_algo=
bin_root_dir=
INI
  cp "$3" "$h/loader.bin"
}

# job J: the job's signings, one after the other; fails on the first failure.
job() {
  local i
  for ((i = 0; i < runs; i++)); do
    VELLUM_HOME="$w/job$1" "$w/tools/vellum" sl --loader="$w/job$1/loader.bin" >/dev/null || return 1
  done
}

# rate N: N jobs at once; prints signings per second.
rate() {
  local n=$1 j t0 t1 ok=0
  local pids=()
  t0=$EPOCHREALTIME
  for ((j = 1; j <= n; j++)); do
    job "$j" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || ok=1; done
  t1=$EPOCHREALTIME
  ((ok == 0)) || { echo "sl-parallel: a job failed" >&2; return 1; }
  awk -v n="$n" -v r="$runs" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", n * r / (b - a) }'
}

for kind in new old; do
  chip=ZT2200
  [ $kind = new ] || chip=ZT1100
  for j in 1 2 3 4 5 6 7 8; do home "$j" "$chip" "$w/demo/src/loader_$kind.bin"; done
  r1=() r4=() r8=() q4=() q8=()
  for ((k = 0; k < rounds; k++)); do
    a=$(rate 1)
    b=$(rate 4)
    c=$(rate 8)
    r1+=("$a") r4+=("$b") r8+=("$c")
    q4+=("$(ratio "$b" "$(awk -v a="$a" 'BEGIN { print 4 * a }')")")
    q8+=("$(ratio "$c" "$(awk -v a="$a" 'BEGIN { print 8 * a }')")")
  done
  for j in 1 2 3 4 5 6 7 8; do
    VELLUM_HOME="$w/job$j" "$w/tools/vellum" vl --loader="$w/job$j/loader.bin" >/dev/null ||
      { echo "sl-parallel: job $j's loader does not verify" >&2; exit 1; }
  done
  printf 'vellum sl, %s-format loader: N=1 %s/s  N=4 %s/s (ratio to 4 x N=1: median %s, best %s)  N=8 %s/s (ratio to 8 x N=1: median %s, best %s) (target >= 0.75)\n' \
    "$kind" "$(median "${r1[@]}")" "$(median "${r4[@]}")" "$(median "${q4[@]}")" \
    "$(printf '%s\n' "${q4[@]}" | sort -g | tail -n 1)" "$(median "${r8[@]}")" "$(median "${q8[@]}")" \
    "$(printf '%s\n' "${q8[@]}" | sort -g | tail -n 1)"
done
rm -rf "$w"
