#!/usr/bin/env bash
# eccforge on a 1 GiB raw NAND image (page 2048, spare 64), against copying
# the same image with cat in the same run. Target ratio: <= 1.15; peak
# memory under 64 MiB.
# Also prints the codec benchmark's ratios to the bit-serial encoder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/eccforge"
rm -rf "$w"
mkdir -p "$w"
head -c 1073741824 /dev/urandom >"$w/in.img"
settle

peer() { cat "$w/in.img" >"$w/peer.bin"; }
export -f peer
export w

# One warm-up of each so both start from the same page cache.
"$BIN/eccforge" "$w/in.img" "$w/out.bin" 2048 64 >/dev/null
peer

BEFORE_RUN='rm -f "$w/out.bin" "$w/peer.bin"'
best_run eccforge "${BENCH_RUNS:-5}" "$BIN/eccforge" "$w/in.img" "$w/out.bin" 2048 64
best_run cat "${BENCH_RUNS:-5}" bash -c peer
unset BEFORE_RUN
"$BIN/eccforge" "$w/in.img" "$w/out.bin" 2048 64 >/dev/null

expect=$(( 1073741824 / 1024 * 1056 ))
size=$(stat -c %s "$w/out.bin")
[ "$size" -eq "$expect" ] || { echo "eccforge: output is $size bytes, expected $expect" >&2; exit 1; }

report "eccforge 1 GiB" eccforge cat 1.15
rm -f "$w/in.img" "$w/out.bin" "$w/peer.bin"

# Lengths past 4 GiB: a sparse input of 4 GiB + 1500 bytes must give every
# unit, the last one padded (4 Mi + 2 units, extra spare 0).
truncate -s $((4 * 1024 * 1024 * 1024 + 1500)) "$w/big.img"
big=$("$BIN/eccforge" "$w/big.img" /dev/stdout 2048 64 | wc -c)
want=$(( (4 * 1024 * 1024 + 2) * 1056 ))
if [ "$big" -eq "$want" ]; then echo "4 GiB + 1500 bytes input: $big bytes out, as expected"; else
  echo "eccforge: 4 GiB input gave $big bytes, expected $want" >&2; exit 1; fi
rm -rf "$w"

if [ -x "$BENCH_BIN/bch_bench" ]; then
  "$BENCH_BIN/bch_bench" --benchmark_min_time=0.5 2>/dev/null | grep 'the bit-serial form' || true
fi
