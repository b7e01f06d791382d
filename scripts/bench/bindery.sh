#!/usr/bin/env bash
# Bindery packing a 1 GiB user image, against copying the image and taking
# its MD5 with the system tools in the same run. Target ratio: <= 1.3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/bindery"
rm -rf "$w"
mkdir -p "$w/out" "$w/peer"
head -c 1073741824 /dev/urandom >"$w/user.img"
settle
bindery_job "$w" user.img 0x200000

peer() { cat "$w/user.img" >"$w/peer/out"; md5sum "$w/peer/out" >/dev/null; }
export -f peer
export w

# One warm-up of each so both start from the same page cache.
"$BIN/Bindery" -P "$w/pack.ini" "$w/out" >/dev/null
peer

best_b="" best_p=""
for _ in 1 2 3; do
  read -r tb mb < <(measure "$BIN/Bindery" -P "$w/pack.ini" "$w/out")
  read -r tp mp < <(measure bash -c peer)
  if [ -z "$best_b" ] || awk -v a="$tb" -v b="$best_b" 'BEGIN{exit !(a<b)}'; then best_b=$tb; peak_b=$mb; fi
  if [ -z "$best_p" ] || awk -v a="$tp" -v b="$best_p" 'BEGIN{exit !(a<b)}'; then best_p=$tp; fi
done

echo "Bindery 1 GiB: ${best_b}s (peak ${peak_b} KiB)"
echo "cat + md5sum:  ${best_p}s"
echo "ratio Bindery / (cat + md5sum): $(ratio "$best_b" "$best_p") (target <= 1.3)"
rm -rf "$w"
