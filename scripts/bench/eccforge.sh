#!/usr/bin/env bash
# eccforge on raw NAND images of 64 MiB, 1 GiB and 4 GiB (page 2048, spare
# 64; BENCH_ECC_MIB lists other sizes), against copying the same image with
# cat, the two measured in turn. Target ratio: <= 1.15 at every size; peak
# memory under 64 MiB.
# Also prints the codec benchmark's ratios to the bit-serial encoder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/eccforge"
rm -rf "$w"
mkdir -p "$w"
export w

for mib in ${BENCH_ECC_MIB:-64 1024 4096}; do
  head -c $((mib << 20)) /dev/urandom >"$w/in.img"
  settle
  # One warm-up of each so both start from the same page cache.
  "$BIN/eccforge" "$w/in.img" "$w/out.bin" 2048 64 >/dev/null
  cat "$w/in.img" >"$w/peer.bin"
  # Both outputs go before every run, their removal written back.
  BEFORE_RUN='rm -f "$w/out.bin" "$w/peer.bin"; settle'
  pair_run eccforge cat "${BENCH_RUNS:-5}" '"$BIN/eccforge" "$w/in.img" "$w/out.bin" 2048 64' \
    'sh -c "cat \"\$0\" >\"\$1\"" "$w/in.img" "$w/peer.bin"'
  unset BEFORE_RUN
  "$BIN/eccforge" "$w/in.img" "$w/out.bin" 2048 64 >/dev/null
  expect=$(( (mib << 20) / 1024 * 1056 ))
  size=$(stat -c %s "$w/out.bin")
  [ "$size" -eq "$expect" ] || { echo "eccforge: output is $size bytes, expected $expect" >&2; exit 1; }
  report "eccforge $(mib $((mib << 20)))" eccforge cat 1.15
  rm -f "$w/in.img" "$w/out.bin" "$w/peer.bin"
done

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
