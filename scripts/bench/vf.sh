#!/usr/bin/env bash
# vellum vf on a signed 1 GiB update image against one MD5 pass of the image,
# the two measured in turn. Targets: at most 1.2x, writing nothing, peak
# memory under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/update.lib"
update_setup
update_state ""
"$UPD/tools/vellum" sf --firmware="$UPD/update.img" >/dev/null
cat "$UPD/update.img" >/dev/null
pair_run vf md5 "${BENCH_RUNS:-5}" '"$UPD/tools/vellum" vf --firmware="$UPD/update.img"' "$md5"
report "vellum vf $(mib $(stat -c %s "$UPD/update.img"))" vf md5 1.2
echo "vf wrote $(written vf) x the image (target 0)"
