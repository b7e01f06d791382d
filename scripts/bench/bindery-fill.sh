#!/usr/bin/env bash
# Bindery with large zero fills:
#  - a 1 GiB file in a 4 GiB partition (3 GiB of fill);
#  - a full 4 GiB partition (a file of 4 GiB less 1 MiB).
# The bound does the same work: the same bytes (the file, then the zeros up
# to the image's length) written to a file and digested with md5sum on the
# way. The two are measured in turn. Targets: at most 1.1x; peak memory
# under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-5}

w="$BENCH_WORK/bindery-fill"
rm -rf "$w"
mkdir -p "$w/out"
head -c 1073741824 /dev/urandom >"$w/one.img"
{ cat "$w/one.img" "$w/one.img" "$w/one.img"; head -c $((1073741824 - 1048576)) "$w/one.img"; } >"$w/full.img"
settle
export w BIN

for case in one full; do
  bindery_job "$w" "$case.img" 0x800000
  "$BIN/Bindery" -P "$w/pack.ini" "$w/out" >/dev/null   # warm-up, and the length of the image
  fill=$(( $(stat -c %s "$w/out/Firmware.img") - $(stat -c %s "$w/$case.img") ))
  peer="sh -c '{ cat \"\$0\"; head -c $fill /dev/zero; } | tee \"\$1\" | md5sum >/dev/null' \"\$w/$case.img\" \"\$w/peer.img\""
  BEFORE_RUN='rm -f "$w/peer.img"'
  pair_run bindery md5 "$runs" '"$BIN/Bindery" -P "$w/pack.ini" "$w/out"' "$peer"
  unset BEFORE_RUN
  label="Bindery, 1 GiB in 4 GiB"
  [ "$case" = one ] || label="Bindery, full 4 GiB"
  report "$label" bindery md5 1.1
  rm -f "$w/out/Firmware.img" "$w/out/Firmware.md5" "$w/peer.img"
done
rm -rf "$w"
