#!/usr/bin/env bash
# A signing farm on one SoftHSM2 token: N parallel jobs (N = 1, 8, 16), each
# with its own VELLUM_HOME, each making 25 signings (vellum si on a U-Boot
# image; every other job for a raw-RSA chip, the rest RSA-PSS), with the
# token reached directly and through p11-kit server. Each round of N jobs is
# measured against the same round with file keys, the two in turn.
# Targets: 0 lost jobs, every output verifies (with the public key exported
# from the token, outside HSM mode); jobs per second are printed against N
# and against the file keys.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

module=""
for m in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  [ -e "$m" ] && module=$m && break
done
engine=$(find /usr/lib /usr/local/lib -name pkcs11.so -path '*engines*' 2>/dev/null | head -n 1)
client=""
for m in /usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so /usr/lib/pkcs11/p11-kit-client.so; do
  [ -e "$m" ] && client=$m && break
done
if [ -z "$module" ] || [ -z "$engine" ] || ! command -v softhsm2-util >/dev/null || ! command -v pkcs11-tool >/dev/null; then
  echo "hsm-parallel: skipped (softhsm2, opensc or libengine-pkcs11-openssl is not installed)"
  exit 0
fi

w="$BENCH_WORK/hsm-parallel"
rm -rf "$w"
mkdir -p "$w/tokens"
pin=246813
export SOFTHSM2_CONF="$w/softhsm2.conf"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$w/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label farm --pin $pin --so-pin 13572468 >/dev/null
pkcs11-tool --module "$module" --token-label farm --login --pin $pin --keypairgen --key-type rsa:2048 \
  --label sig --id 01 >/dev/null 2>&1
pkcs11-tool --module "$module" --token-label farm --read-object --type pubkey --label sig -o "$w/pub.der" >/dev/null 2>&1
openssl pkey -pubin -inform DER -in "$w/pub.der" -out "$w/pub.pem"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$w/file_priv.pem" 2>/dev/null
openssl pkey -in "$w/file_priv.pem" -pubout -out "$w/file_pub.pem"

# A U-Boot image whose header holds a 32-byte digest.
python3 - "$w/uboot.img" <<'PY'
import hashlib, struct, sys
img = bytearray(8192)
img[0:6] = b"LOADER"
img[28:32] = struct.pack("<I", 32)
img[32:64] = hashlib.sha256(b"hsm-parallel").digest()
open(sys.argv[1], "wb").write(img)
PY

# setting.ini of a home: KIND hsm|file, CHIP OLD (raw RSA) or PSS.
settings() {
  local kind=$1 chip=$2
  printf '[System]\nsupport_chip=OLD|PSS\nselect_chip=%s\nhard_sign_pss=PSS\nsign_state=\nsign_algo=\n' "$chip"
  if [ "$kind" = hsm ]; then
    printf 'using_hsm=true\nhsm_engine_id=pkcs11\n'
    printf 'hsm_private_key_id=pkcs11:token=farm;object=sig;type=private;pin-value=%s\n' $pin
    printf 'hsm_public_key_id=pkcs11:token=farm;object=sig;type=public\n'
  else
    printf 'using_hsm=false\nselect_private_key=%s\nselect_public_key=%s\n' "$w/file_priv.pem" "$w/file_pub.pem"
  fi
}
cnf() {
  printf 'openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n[engine_section]\n'
  printf 'pkcs11 = pkcs11_section\n[pkcs11_section]\nengine_id = pkcs11\ndynamic_path = %s\n' "$engine"
  printf 'MODULE_PATH = %s\ninit = 0\n' "$1"
}
# Homes: $w/KIND/MODE/jJ for 16 jobs; verify homes with the public keys only.
for kind in hsm file; do
  for mode in direct server; do
    for j in $(seq 1 16); do
      h="$w/$kind/$mode/j$j"
      mkdir -p "$h"
      chip=PSS
      ((j % 2)) && chip=OLD
      settings $kind $chip >"$h/setting.ini"
      cnf "$([ $mode = direct ] && echo "$module" || echo "$client")" >"$h/openssl.cnf"
    done
  done
done
for kind in hsm file; do
  for chip in OLD PSS; do
    h="$w/verify/$kind$chip"
    mkdir -p "$h"
    pub=$w/pub.pem
    [ $kind = file ] && pub=$w/file_pub.pem
    printf '[System]\nusing_hsm=false\nsupport_chip=OLD|PSS\nselect_chip=%s\nhard_sign_pss=PSS\nselect_public_key=%s\n' \
      $chip "$pub" >"$h/setting.ini"
  done
done

server_pid=""
stop_server() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  server_pid=""
}
trap stop_server EXIT

reps=${BENCH_HSM_SIGNINGS:-25}
# round KIND MODE N: N jobs of $reps signings at once; prints the wall time.
# Each signing's output is kept for the check after the round.
round() {
  local kind=$1 mode=$2 n=$3 j t0 t1
  rm -f "$w/lost"
  t0=$EPOCHREALTIME
  for ((j = 1; j <= n; j++)); do
    (
      h="$w/$kind/$mode/j$j"
      rm -f "$h"/out.*
      for ((r = 1; r <= reps; r++)); do
        cp "$w/uboot.img" "$h/out.$r"
        VELLUM_HOME="$h" "$BIN/vellum" si --img="$h/out.$r" >"$h/log.$r" 2>&1 ||
          echo "$kind $mode job $j signing $r: status $?" >>"$w/lost"
      done
    ) &
  done
  wait
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
# unverified KIND MODE N: outputs of the last round that vellum vi refuses.
unverified() {
  local kind=$1 mode=$2 n=$3 j r chip bad=0
  for ((j = 1; j <= n; j++)); do
    chip=PSS
    ((j % 2)) && chip=OLD
    for ((r = 1; r <= reps; r++)); do
      VELLUM_HOME="$w/verify/$kind$chip" "$BIN/vellum" vi --img="$w/$kind/$mode/j$j/out.$r" >/dev/null 2>&1 ||
        bad=$((bad + 1))
    done
  done
  echo $bad
}

pairs=${BENCH_RUNS:-5}
((pairs >= 5)) || pairs=5
for mode in direct server; do
  if [ $mode = server ]; then
    if [ -z "$client" ] || ! command -v p11-kit >/dev/null; then
      echo "hsm-parallel: p11-kit server skipped (p11-kit or p11-kit-modules is not installed)"
      continue
    fi
    p11-kit server -f -n "$w/hsm.sock" --provider "$module" "pkcs11:token=farm" >"$w/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 200); do [ -S "$w/hsm.sock" ] && break; sleep 0.05; done
    [ -S "$w/hsm.sock" ] || { echo "hsm-parallel: p11-kit server did not start" >&2; cat "$w/server.log" >&2; exit 1; }
    export P11_KIT_SERVER_ADDRESS="unix:path=$w/hsm.sock"
  fi
  one_rate=""
  for n in 1 8 16; do
    th=() tf=() lost=0 bad=0
    for ((p = 0; p < pairs; p++)); do
      th+=("$(round hsm $mode $n)")
      [ ! -f "$w/lost" ] || lost=$((lost + $(wc -l <"$w/lost")))
      [ ! -f "$w/lost" ] || head -n 3 "$w/lost" >&2
      bad=$((bad + $(unverified hsm $mode $n)))
      tf+=("$(round file $mode $n)")
      [ ! -f "$w/lost" ] || { echo "hsm-parallel: file-key signing failed" >&2; cat "$w/lost" >&2; exit 1; }
    done
    mh=$(median "${th[@]}")
    mf=$(median "${tf[@]}")
    jobs=$((n * reps))
    rate=$(awk -v j=$jobs -v t="$mh" 'BEGIN { printf "%.1f", j / t }')
    frate=$(awk -v j=$jobs -v t="$mf" 'BEGIN { printf "%.1f", j / t }')
    [ -n "$one_rate" ] || one_rate=$rate
    retries=$(cat "$w"/hsm/$mode/j*/log.* 2>/dev/null | grep -c '^hsm: ' || true)
    printf 'hsm %-6s N=%-2s %4s jobs x %s rounds  lost %s  unverified %s  retries in last round %s  median %ss  %s jobs/s (%.2fx N=1)  file keys %s jobs/s (hsm/file %.2f)\n' \
      $mode $n $jobs $pairs $lost $bad "$retries" "$mh" "$rate" \
      "$(awk -v a="$rate" -v b="$one_rate" 'BEGIN { print a / b }')" "$frate" \
      "$(awk -v a="$rate" -v b="$frate" 'BEGIN { print a / b }')"
    if ((lost || bad)); then
      echo "hsm-parallel: $lost lost jobs, $bad outputs that do not verify (target 0)" >&2
      exit 1
    fi
  done
  stop_server
  unset P11_KIT_SERVER_ADDRESS
done
rm -rf "$w"
