#!/usr/bin/env bash
# Bindery with large zero fills, against md5sum of the image it wrote (the
# digest Bindery takes on the way is the whole of its extra work):
#  - a 1 GiB file in a 4 GiB partition (3 GiB of fill);
#  - a full 4 GiB partition (a file of 4 GiB less 1 MiB).
# Targets: at most 1.1x md5sum of the output; peak memory under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-3}

w="$BENCH_WORK/bindery-fill"
rm -rf "$w"
mkdir -p "$w/out"
head -c 1073741824 /dev/urandom >"$w/one.img"
{ cat "$w/one.img" "$w/one.img" "$w/one.img"; head -c $((1073741824 - 1048576)) "$w/one.img"; } >"$w/full.img"
settle

for case in one full; do
  bindery_job "$w" "$case.img" 0x800000
  "$BIN/Bindery" -P "$w/pack.ini" "$w/out" >/dev/null   # warm-up
  best_run bindery "$runs" "$BIN/Bindery" -P "$w/pack.ini" "$w/out"
  best_run md5 "$runs" md5sum "$w/out/Firmware.img"
  label="Bindery, 1 GiB in 4 GiB"
  [ "$case" = one ] || label="Bindery, full 4 GiB"
  report "$label" bindery md5 1.1
  rm -f "$w/out/Firmware.img" "$w/out/Firmware.md5"
done
rm -rf "$w"
