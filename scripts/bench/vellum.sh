#!/usr/bin/env bash
# vellum's digest and cipher commands on a 1 GiB file, each against the
# openssl command line on the same file in the same run (best of three).
# Targets: sha and sm3 at most 1.1, aes at most 1.0; peak memory under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/vellum"
rm -rf "$w"
mkdir -p "$w"
# A private copy: vellum reads setting.ini beside itself.
cp "$BIN/vellum" "$w/vellum"
printf '[System]\nusing_hsm=false\n' >"$w/setting.ini"
head -c 1073741824 /dev/urandom >"$w/in.bin"
head -c 16 /dev/urandom >"$w/key"
head -c 8 /dev/urandom >"$w/nonce"
settle
key_hex=$(od -An -tx1 -v "$w/key" | tr -d ' \n')
iv_hex="$(od -An -tx1 -v "$w/nonce" | tr -d ' \n')0000000000000000"

# best NAME CMD...: best wall time of three runs into best_<NAME>, its peak
# memory into peak_<NAME>.
best() {
  local name=$1 t m b=""
  shift
  for _ in 1 2 3; do
    read -r t m < <(measure "$@")
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN{exit !(a<b)}'; then b=$t; printf -v "peak_$name" %s "$m"; fi
  done
  printf -v "best_$name" %s "$b"
}

cat "$w/in.bin" >/dev/null
best vsha "$w/vellum" sha --bin="$w/in.bin" "$w/out.sha"
best osha openssl dgst -sha256 "$w/in.bin"
best vsm3 "$w/vellum" sm3 --bin="$w/in.bin" "$w/out.sm3"
best osm3 openssl dgst -sm3 "$w/in.bin"
best vaes "$w/vellum" aes --bin="$w/in.bin" --key="$w/key" --nonce="$w/nonce" "$w/out.enc"
best oaes openssl enc -aes-128-ctr -K "$key_hex" -iv "$iv_hex" -in "$w/in.bin" -out "$w/ref.enc"

# The outputs are the peers' outputs.
[ "$(od -An -tx1 -v "$w/out.sha" | tr -d ' \n')" = "$(openssl dgst -sha256 -r "$w/in.bin" | cut -d' ' -f1)" ] ||
  { echo "vellum sha: digest differs from openssl" >&2; exit 1; }
cmp -s "$w/out.enc" "$w/ref.enc" || { echo "vellum aes: output differs from openssl enc" >&2; exit 1; }

echo "vellum sha --bin 1 GiB: ${best_vsha}s (peak ${peak_vsha} KiB); openssl dgst -sha256: ${best_osha}s"
echo "ratio sha: $(ratio "$best_vsha" "$best_osha") (target <= 1.1)"
echo "vellum sm3 --bin 1 GiB: ${best_vsm3}s (peak ${peak_vsm3} KiB); openssl dgst -sm3: ${best_osm3}s"
echo "ratio sm3: $(ratio "$best_vsm3" "$best_osm3") (target <= 1.1)"
echo "vellum aes 1 GiB: ${best_vaes}s (peak ${peak_vaes} KiB); openssl enc -aes-128-ctr: ${best_oaes}s"
echo "ratio aes: $(ratio "$best_vaes" "$best_oaes") (target <= 1.0)"
rm -rf "$w"
