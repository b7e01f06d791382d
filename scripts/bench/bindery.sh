#!/usr/bin/env bash
# Bindery packing a 1 GiB user image, against copying the image and taking
# its MD5 with the system tools, the two measured in turn. Target ratio: <= 1.3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/bindery"
rm -rf "$w"
mkdir -p "$w/out" "$w/peer"
head -c 1073741824 /dev/urandom >"$w/user.img"
settle
bindery_job "$w" user.img 0x200000
export w BIN

peer='sh -c "cat \"\$0/user.img\" >\"\$0/peer/out\" && md5sum \"\$0/peer/out\" >/dev/null" "$w"'
# One warm-up of each so both start from the same page cache.
"$BIN/Bindery" -P "$w/pack.ini" "$w/out" >/dev/null
eval "$peer"
pair_run bindery peer "${BENCH_RUNS:-5}" '"$BIN/Bindery" -P "$w/pack.ini" "$w/out"' "$peer"
report "Bindery 1 GiB" bindery peer 1.3
rm -rf "$w"
