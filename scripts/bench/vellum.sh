#!/usr/bin/env bash
# vellum's digest and cipher commands on a 1 GiB file, each against the
# openssl command line on the same file, the two measured in turn.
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

export w
runs=${BENCH_RUNS:-5}
cat "$w/in.bin" >/dev/null
pair_run vsha osha "$runs" '"$w/vellum" sha --bin="$w/in.bin" "$w/out.sha"' 'openssl dgst -sha256 "$w/in.bin"'
pair_run vsm3 osm3 "$runs" '"$w/vellum" sm3 --bin="$w/in.bin" "$w/out.sm3"' 'openssl dgst -sm3 "$w/in.bin"'
pair_run vaes oaes "$runs" '"$w/vellum" aes --bin="$w/in.bin" --key="$w/key" --nonce="$w/nonce" "$w/out.enc"' \
  'openssl enc -aes-128-ctr -K "$key_hex" -iv "$iv_hex" -in "$w/in.bin" -out "$w/ref.enc"'

# The outputs are the peers' outputs.
[ "$(od -An -tx1 -v "$w/out.sha" | tr -d ' \n')" = "$(openssl dgst -sha256 -r "$w/in.bin" | cut -d' ' -f1)" ] ||
  { echo "vellum sha: digest differs from openssl" >&2; exit 1; }
cmp -s "$w/out.enc" "$w/ref.enc" || { echo "vellum aes: output differs from openssl enc" >&2; exit 1; }

report "vellum sha --bin 1 GiB" vsha osha 1.1
report "vellum sm3 --bin 1 GiB" vsm3 osm3 1.1
report "vellum aes 1 GiB" vaes oaes 1.0
rm -rf "$w"
