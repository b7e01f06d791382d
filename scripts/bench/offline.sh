#!/usr/bin/env bash
# The offline round of vellum sf on a 1 GiB update image (extract, the
# inject that extracts the new digest, the inject that completes, with the
# outside signing by openssl of a few small files in between) against one
# copy plus one MD5 pass of the image, the two measured in turn. Targets: at
# most 2x, peak memory under 64 MiB; the bytes written are printed as a
# multiple of the image.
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
  set -e
  update_state extract
  "$UPD/tools/vellum" sf --firmware="$UPD/offline.img" >/dev/null
  sign_pss "$UPD/sign/"si_*.bin
  update_state inject
  "$UPD/tools/vellum" sf --firmware="$UPD/offline.img" >/dev/null && return 1
  [ $? = 243 ] || return 1
  sign_pss "$UPD/sign/si_update_hash.bin"
  "$UPD/tools/vellum" sf --firmware="$UPD/offline.img" >/dev/null
}
export -f round sign_pss update_state
cat "$UPD/update.img" >/dev/null
BEFORE_ROUND='cp "$UPD/update.img" "$UPD/offline.img"; rm -f "$UPD/sign/"si_*.bin "$UPD/copy.img"; settle'
BEFORE_RUN=$BEFORE_ROUND
pair_run round copymd5 "${BENCH_RUNS:-5}" 'bash -c round' "$copymd5"
unset BEFORE_RUN
# The pairs end with the peer's run, after which the image was copied anew:
# one more round for the check.
eval "$BEFORE_ROUND"
bash -c round || { echo "offline: the round failed" >&2; exit 1; }
update_state ""
"$UPD/tools/vellum" vf --firmware="$UPD/offline.img" >/dev/null || { echo "offline: the image does not verify" >&2; exit 1; }
rm -f "$UPD/offline.img" "$UPD/copy.img"
report "sf offline round $(mib $(stat -c %s "$UPD/update.img"))" round copymd5 2
echo "offline round wrote $(written round) x the image (target <= 1)"
