#!/usr/bin/env bash
# The offline round of vellum sf on a 1 GiB update image (extract, the
# inject that extracts the new digest, the inject that completes; the
# outside signing by openssl is not counted) against one copy plus one MD5
# pass of the image in the same run. Targets: at most 4x, peak memory under
# 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/update.lib"
update_setup
sign_pss() {
  local f
  for f in "$@"; do
    openssl pkeyutl -sign -inkey "$UPD/priv.pem" -in "$f" -out "$f.sig" -pkeyopt rsa_padding_mode:pss \
      -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256 -pkeyopt rsa_mgf1_md:sha256 && mv "$f.sig" "$f"
  done
}
# One round; the first inject refuses the stale digest (status 243).
round() {
  cp "$UPD/update.img" "$UPD/offline.img"
  rm -f "$UPD/sign/"si_*.bin
  update_state extract
  best_run extract 1 "$UPD/tools/vellum" sf --firmware="$UPD/offline.img"
  sign_pss "$UPD/sign/"si_*.bin
  update_state inject
  best_run inject1 1 sh -c "'$UPD/tools/vellum' sf --firmware='$UPD/offline.img'; [ \$? = 243 ]"
  sign_pss "$UPD/sign/si_update_hash.bin"
  best_run inject2 1 "$UPD/tools/vellum" sf --firmware="$UPD/offline.img"
}
cat "$UPD/update.img" >/dev/null
lower_bounds
best_round=""
for ((i = 0; i < ${BENCH_RUNS:-3}; i++)); do
  round
  t=$(awk -v a="$best_extract" -v b="$best_inject1" -v c="$best_inject2" 'BEGIN{print a + b + c}')
  if [ -z "$best_round" ] || awk -v a="$t" -v b="$best_round" 'BEGIN{exit !(a<b)}'; then
    best_round=$t
    peak_round=$(printf '%s\n' "$peak_extract" "$peak_inject1" "$peak_inject2" | sort -n | tail -1)
    wrote_round=$((wrote_extract + wrote_inject1 + wrote_inject2))
  fi
done
update_state ""
"$UPD/tools/vellum" vf --firmware="$UPD/offline.img" >/dev/null || { echo "offline: the image does not verify" >&2; exit 1; }
rm -f "$UPD/offline.img"
report "sf offline round $(mib $(stat -c %s "$UPD/update.img"))" round copymd5 4
echo "offline round wrote $(written round) x the image"
