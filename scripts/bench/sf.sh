#!/usr/bin/env bash
# vellum sf on a 1 GiB update image (BENCH_UPDATE_MIB sets the size) against one copy plus one MD5 pass of
# the image, the two measured in turn. Targets: at most 1.5x, writing at most 1.1x the
# image size, peak memory under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/update.lib"
update_setup
update_state ""
cat "$UPD/update.img" >/dev/null
BEFORE_RUN='rm -f "$UPD/copy.img"'
pair_run sf copymd5 "${BENCH_RUNS:-5}" '"$UPD/tools/vellum" sf --firmware="$UPD/update.img"' "$copymd5"
unset BEFORE_RUN
rm -f "$UPD/copy.img"
"$UPD/tools/vellum" vf --firmware="$UPD/update.img" >/dev/null || { echo "sf: the signed image does not verify" >&2; exit 1; }
report "vellum sf $(mib $(stat -c %s "$UPD/update.img"))" sf copymd5 1.5
echo "sf wrote $(written sf) x the image (target <= 1.1)"

# The signing record on (VELLUM_RECORD), against the same run without it:
# its digests come from the reads and writes sf makes anyway.
rm -f "$UPD/record.jsonl"
pair_run sfrec sf "${BENCH_RUNS:-5}" \
  'env VELLUM_RECORD="$UPD/record.jsonl" "$UPD/tools/vellum" sf --firmware="$UPD/update.img"' \
  '"$UPD/tools/vellum" sf --firmware="$UPD/update.img"'
report "sf with the signing record" sfrec sf 1.05
rm -f "$UPD/record.jsonl"
