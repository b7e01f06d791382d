#!/usr/bin/env bash
# eccforge on a 1 GiB raw NAND image (page 2048, spare 64), against copying
# the same image with cat in the same run. Target ratio: <= 2.0.
# Also prints the codec benchmark's ratios to the bit-serial encoder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/eccforge"
rm -rf "$w"
mkdir -p "$w"
head -c 1073741824 /dev/urandom >"$w/in.img"

peer() { cat "$w/in.img" >"$w/peer.bin"; }
export -f peer
export w

# One warm-up of each so both start from the same page cache.
"$BIN/eccforge" "$w/in.img" "$w/out.bin" 2048 64 >/dev/null
peer

best_e="" best_p=""
for _ in 1 2 3; do
  rm -f "$w/out.bin" "$w/peer.bin"
  read -r te me < <(measure "$BIN/eccforge" "$w/in.img" "$w/out.bin" 2048 64)
  read -r tp mp < <(measure bash -c peer)
  if [ -z "$best_e" ] || awk -v a="$te" -v b="$best_e" 'BEGIN{exit !(a<b)}'; then best_e=$te; peak_e=$me; fi
  if [ -z "$best_p" ] || awk -v a="$tp" -v b="$best_p" 'BEGIN{exit !(a<b)}'; then best_p=$tp; fi
done

expect=$(( 1073741824 / 1024 * 1056 ))
size=$(stat -c %s "$w/out.bin")
[ "$size" -eq "$expect" ] || { echo "eccforge: output is $size bytes, expected $expect" >&2; exit 1; }

echo "eccforge 1 GiB: ${best_e}s (peak ${peak_e} KiB)"
echo "cat:            ${best_p}s"
echo "ratio eccforge / cat: $(ratio "$best_e" "$best_p") (target <= 2.0)"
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
