#!/usr/bin/env bash
# The demo pipeline: makes sample firmware and runs the whole job of the
# toolset on it, then prints every output file with its size and the check
# that proves it.
#
#   scripts/demo_pipeline.sh BIN_DIR OUT_DIR
#
# BIN_DIR holds the built (or installed) programs; OUT_DIR receives
# everything, including private copies of vellum and the packers (vellum keeps
# setting.ini beside its executable, so the demo never touches the one in
# BIN_DIR). OUT_DIR must be empty, missing, or an earlier demo output.
# The exit status is 0 only when every step and every check passed. Steps of
# programs missing from BIN_DIR are reported as not built yet and skipped;
# with DEMO_REQUIRE_ALL=1 a missing program fails the run.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BIN_DIR OUT_DIR" >&2
  exit 2
fi
BIN=$(cd "$1" 2>/dev/null && pwd) || { echo "demo: no directory $1" >&2; exit 2; }
OUT=$2
MARK=.fwtools-demo
if [ -e "$OUT" ]; then
  if [ ! -d "$OUT" ]; then
    echo "demo: $OUT is not a directory" >&2; exit 2
  fi
  if [ -n "$(ls -A "$OUT")" ] && [ ! -e "$OUT/$MARK" ]; then
    echo "demo: $OUT is not empty and holds no earlier demo output; not touching it" >&2
    exit 2
  fi
  rm -rf -- "${OUT:?}"
fi
mkdir -p -- "$OUT" && OUT=$(cd "$OUT" && pwd) || exit 2
touch "$OUT/$MARK"

# vellum would keep its state in a VELLUM_HOME of the caller's: the demo's
# copies keep theirs beside them, and the caller's signing state stays as it
# was.
unset VELLUM_HOME

# Same inputs, same bytes: the packers and Bindery take their dates from here.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
export TZ=UTC LC_ALL=C

LOG=$OUT/logs
TOOLS=$OUT/tools      # vellum, its setting.ini and the packers it runs
SRC=$OUT/src          # the sample firmware
mkdir -p "$LOG" "$TOOLS" "$SRC"

# ---- step runner -------------------------------------------------------------

STEP=0
ROWS=()
fail() {
  echo "demo: FAILED: $*"
  echo "demo: logs are in $LOG"
  exit 1
}
have() { [ -x "$BIN/$1" ]; }
# step NAME CMD...: runs CMD with its output in a log file; stops the demo
# when it fails.
step() {
  local name=$1; shift
  STEP=$((STEP + 1))
  local log
  log=$LOG/$(printf '%02d' "$STEP")-$name.log
  if "$@" >"$log" 2>&1; then
    printf '  ok       %s\n' "$name"
  else
    local rc=$?
    printf '  FAILED   %s (exit status %d)\n' "$name" "$rc"
    sed -n '1,40p' "$log" | sed 's/^/           | /'
    fail "$name"
  fi
}
# produce NAME FILE CMD...: a step that must leave FILE behind.
produce() {
  local name=$1 file=$2; shift 2
  step "$name" "$@"
  [ -s "$file" ] || fail "$name: $1 reported success but wrote no $file"
}
# skip NAME PROG: a step whose program does not exist yet.
skip() { printf '  skipped  %s: %s not built yet\n' "$1" "$2"; NOT_BUILT+=("$2"); }
# skip_for NAME PROG WHAT: a step whose program exists but whose input, made
# by a program that is not built yet, is missing.
skip_for() {
  if have "$2"; then printf '  skipped  %s: needs %s\n' "$1" "$3"; else skip "$1" "$2"; fi
}
NOT_BUILT=()
# row FILE CHECK: one line of the final table (the check has passed).
row() { ROWS+=("$1"$'\t'"$2"); }
# vellum_ok LINE ARGS...: vellum succeeds and prints LINE.
vellum_ok() {
  local want=$1; shift
  local out
  out=$("$TOOLS/vellum" "$@" 2>&1); local rc=$?
  printf '%s\n' "$out"
  [ $rc -eq 0 ] || return $rc
  grep -qxF -- "$want" <<<"$out" || { echo "missing line: $want"; return 1; }
}
# expect_status STATUS LINE CMD...: CMD ends with STATUS and prints LINE.
expect_status() {
  local want=$1 line=$2; shift 2
  local out
  out=$("$@" 2>&1); local rc=$?
  printf '%s\n' "$out"
  [ $rc -eq "$want" ] || { echo "exit status $rc, expected $want"; return 1; }
  grep -qxF -- "$line" <<<"$out" || { echo "missing line: $line"; return 1; }
}
size_of() { stat -c %s "$1"; }

# ---- bytes -----------------------------------------------------------------

# put FILE OFFSET HEX: writes the bytes HEX at OFFSET of FILE, in place.
put() {
  printf "$(sed 's/../\\x&/g' <<<"$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
le16() { printf '%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
ascii() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# noise FILE SIZE SEED: SIZE reproducible pseudo-random bytes.
noise() {
  head -c "$2" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$3")" -iv 00000000000000000000000000000000 >"$1"
}
zeros() { head -c "$3" /dev/zero | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
# range FILE OFFSET LENGTH: the bytes of FILE from OFFSET on.
range() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" bs=65536 status=none; }
# sha256_of FILE [OFFSET LENGTH]: hex SHA-256 of the file or of a range.
sha256_of() {
  if [ $# -eq 1 ]; then
    openssl dgst -sha256 -binary "$1" | od -An -v -tx1 | tr -d ' \n'
  else
    range "$1" "$2" "$3" | openssl dgst -sha256 -binary | od -An -v -tx1 | tr -d ' \n'
  fi
}
bytes_at() { range "$1" "$2" "$3" | od -An -v -tx1 | tr -d ' \n'; }
same_range() { # FILE_A OFF_A FILE_B: FILE_B equals the bytes of FILE_A at OFF_A
  cmp -s <(range "$1" "$2" "$(size_of "$3")") "$3"
}

# crc32_fw FILE [LENGTH]: the firmware CRC-32 (polynomial 0x04C10DB7, MSB
# first, start 0) of the first LENGTH bytes of FILE, as 8 hex digits.
CRC_TABLE=()
crc_table() {
  local i j c
  for ((i = 0; i < 256; i++)); do
    c=$((i << 24))
    for ((j = 0; j < 8; j++)); do
      if ((c & 0x80000000)); then c=$(((c << 1) ^ 0x04C10DB7)); else c=$((c << 1)); fi
      c=$((c & 0xFFFFFFFF))
    done
    CRC_TABLE[i]=$c
  done
}
crc32_fw() {
  [ ${#CRC_TABLE[@]} -eq 256 ] || crc_table
  local n=${2:-$(stat -c %s "$1")} c=0 b
  for b in $(dd if="$1" iflag=count_bytes count="$n" bs=65536 status=none | od -An -v -tu1); do
    c=$((((c << 8) & 0xFFFFFFFF) ^ CRC_TABLE[((c >> 24) ^ b) & 255]))
  done
  printf '%08x' "$c"
}
# le32_at FILE OFFSET: the little-endian 32-bit value at OFFSET, as 8 hex digits.
le32_at() { local h; h=$(bytes_at "$1" "$2" 4); printf '%s' "${h:6:2}${h:4:2}${h:2:2}${h:0:2}"; }

# ---- sample firmware -----------------------------------------------------------

KiB=1024
CHIP_OLD=ZT1100   # old loader format, raw RSA
CHIP_NEW=ZT2200   # new loader format, RSA-PSS

# A new-format header ("ZTNS", as the firmware build leaves it) describing its
# items: SHA-256 digest kind, the items one after another from sector 4 (the
# way the stage follows its head), each item's digest over whole 2048-byte
# pieces. Every entry behind a head must be one of its items: vellum refuses a
# loader with an entry that no head signs.
make_ztns() { # OUT ITEM...
  local out=$1 item size units padded i=0 sector=4
  shift
  head -c 2048 /dev/zero >"$out"
  put "$out" 0 "$(ascii ZTNS)"
  put "$out" 8 "$(le16 0x180)$(le16 $#)$(le32 1)"
  padded=$OUT/.pad
  for item in "$@"; do
    size=$(size_of "$item")
    units=$(((size + 2047) / 2048))
    cp "$item" "$padded"
    truncate -s $((units * 2048)) "$padded"
    put "$out" $((120 + 56 * i)) "$(le16 $sector)$(le16 $((units * 4)))$(le32 0xFFFFFFFF)"
    put "$out" $((144 + 56 * i)) "$(sha256_of "$padded")"
    sector=$((sector + units * 4))
    i=$((i + 1))
  done
  rm -f "$padded"
}

make_stages() {
  local d=$SRC/stages
  mkdir -p "$d/old" "$d/new"
  noise "$d/old/DdrUsb.bin" 3000 1
  noise "$d/old/UsbBoot.bin" 5000 2
  noise "$d/old/FlashData.bin" 4100 3
  noise "$d/old/FlashBoot.bin" 9000 4
  noise "$d/new/UsbData.bin" 3000 5
  noise "$d/new/FlashData.bin" 4100 6
  noise "$d/new/FlashBoot.bin" 9000 7
  make_ztns "$d/new/UsbHead.bin" "$d/new/UsbData.bin"
  make_ztns "$d/new/FlashHead.bin" "$d/new/FlashData.bin" "$d/new/FlashBoot.bin"
  # Bindery takes the DDR and loader stages as plain binaries.
  cp "$d/old/FlashData.bin" "$SRC/ddr.bin"
  cp "$d/old/FlashBoot.bin" "$SRC/miniloader.bin"
}

# U-Boot image: a 512 KiB block with its 2048-byte header ("LOADER", digest
# length at 28, digest at 32), and an identical copy of it at 512 KiB.
make_uboot() {
  local f=$SRC/Image/uboot.img
  noise "$f" $((512 * KiB)) 11
  zeros "$f" 0 2048
  put "$f" 0 "$(ascii LOADER)"
  put "$f" 28 "$(le32 32)"
  put "$f" 32 "$(sha256_of "$f" 2048 $((512 * KiB - 2048)))"
  cat "$f" "$f" >"$f.copy" && mv "$f.copy" "$f"
}

# Trust image: "BL3X", RSA-PSS over standard SHA-256, two components, the
# signature right after the component table (word 224 = byte 896).
make_trust() {
  local f=$SRC/Image/trust.img
  noise "$f" $((1024 * KiB)) 12
  zeros "$f" 0 800
  put "$f" 0 "$(ascii BL3X)"
  put "$f" 8 "$(le16 $((3 << 4 | 3)))0000$(le16 224)$(le16 2)"
  zeros "$f" 896 256
}

# Android boot image: "ANDROID!", SHA-256 digest (0x100 at 40) at 576.
make_boot() {
  local f=$SRC/Image/boot.img
  noise "$f" $((256 * KiB)) 13
  zeros "$f" 0 2048
  put "$f" 0 "$(ascii 'ANDROID!')"
  put "$f" 40 "$(le32 0x100)"
  put "$f" 576 "$(sha256_of "$f" 2048 $((254 * KiB)))"
}

# rootfs: 4 MiB with data at the start and in the middle, the rest zero,
# stored as an Android sparse image.
make_rootfs() {
  local raw=$SRC/rootfs.raw
  noise "$raw" $((256 * KiB)) 14
  truncate -s $((4096 * KiB)) "$raw"
  noise "$OUT/.mid" $((128 * KiB)) 15
  dd if="$OUT/.mid" of="$raw" bs=1024 seek=2048 conv=notrunc status=none
  rm -f "$OUT/.mid"
  img2simg "$raw" "$SRC/Image/rootfs.img"
}

# DDR test config: tag "CFG", one 16-byte record (table at 64) for the boot
# test item of 1500 bytes at 128, and the firmware CRC-32 of the rest at the
# end.
make_ddr_cfg() {
  local f=$SRC/ddr_test.cfg
  head -c 128 /dev/zero >"$f"
  put "$f" 0 "$(ascii CFG)00"
  put "$f" 17 10
  put "$f" 20 "$(le32 64)$(le16 0)"
  put "$f" $((64 + 2)) "$(le32 1500)$(le32 128)"
  noise "$OUT/.item" 1500 16
  cat "$OUT/.item" >>"$f" && rm -f "$OUT/.item"
  local c
  c=$(crc32_fw "$f")
  put "$f" "$(size_of "$f")" "${c:6:2}${c:4:2}${c:2:2}${c:0:2}"
}

# GPT parameter file: sizes and offsets in sectors.
PART_UBOOT=0x00000800@0x00002000
PART_TRUST=0x00000800@0x00002800
PART_BOOT=0x00001000@0x00003000
PART_ROOTFS=-@0x00004000
ROOTFS_UUID=614e0000-0000-4b53-8000-1d28000054a9
BOOT_UUID=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
make_parameter() {
  cat >"$SRC/parameter.txt" <<EOF
FIRMWARE_VER: 1.0
MACHINE_MODEL: demo-board
MACHINE_ID: 007
MANUFACTURER: fwtools
MAGIC: 0x5041524B
ATAG: 0x00200800
MACHINE: 1
CHECK_MASK: 0x80
PWR_HLD: 0,0,A,0,1
TYPE: GPT
CMDLINE: mtdparts=zt_flash:${PART_UBOOT}(uboot),${PART_TRUST}(trust),${PART_BOOT}(boot:bootable),${PART_ROOTFS}(rootfs:grow)
uuid:boot=${BOOT_UUID}
uuid:rootfs=${ROOTFS_UUID}
EOF
}

make_package_dir() {
  local d=$SRC/package
  mkdir -p "$d/Image"
  cp "$SRC/parameter.txt" "$d/parameter.txt"
  cp "$SRC/loader_new.bin" "$d/Image/loader.bin"
  cp "$SRC/Image/"*.img "$d/Image/"
  cat >"$d/package-file" <<EOF
# item        path
package-file  package-file
bootloader    Image/loader.bin
parameter     parameter.txt
uboot         Image/uboot.img
trust         Image/trust.img
boot          Image/boot.img
rootfs        Image/rootfs.img
EOF
}

write_settings() {
  cat >"$TOOLS/setting.ini" <<EOF
[System]
using_hsm=false
hsm_engine_id=
hsm_private_key_id=
hsm_public_key_id=
select_private_key=
select_public_key=
support_chip=${CHIP_OLD}|${CHIP_NEW}
select_chip=
new_idb=${CHIP_NEW}
hard_sign_pss=${CHIP_NEW}
hard_sign_big_hash=
sign_state=
sign_out=
sign_flag=
sign_soft_version=
sign_nonce=
sign_cert=
sign_algo=
bin_root_dir=
EOF
}

# Outside signer for the offline round: RSA-PSS (salt 32, MGF1-SHA256) of a
# 32-byte digest file, written back over it in the usual big-endian form.
outside_sign_pss() { # KEY FILE...
  local key=$1 f; shift
  for f in "$@"; do
    openssl pkeyutl -sign -inkey "$key" -in "$f" -out "$f.sig" \
      -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 \
      -pkeyopt digest:sha256 -pkeyopt rsa_mgf1_md:sha256 && mv "$f.sig" "$f" || return 1
  done
}
# Raw RSA of a digest file left-padded to the modulus size.
outside_sign_raw() { # KEY FILE...
  local key=$1 f; shift
  for f in "$@"; do
    { head -c $((256 - $(size_of "$f"))) /dev/zero; cat "$f"; } >"$f.in" &&
      openssl rsautl -sign -raw -inkey "$key" -in "$f.in" -out "$f" &&
      rm -f "$f.in" || return 1
  done
}

# The signed update image ends with the 32-character MD5 of everything before
# it and the RSA-PSS signature of those 32 bytes, as the signer returned it.
check_update_signature() { # IMAGE PUBLIC_KEY
  local img=$1 n
  n=$(size_of "$img")
  head -c $((n - 288)) "$img" | md5sum | cut -c1-32 | tr -d '\n' >"$OUT/.md5" &&
    range "$img" $((n - 288)) 32 >"$OUT/.digest" &&
    tail -c 256 "$img" >"$OUT/.sig" &&
    cmp "$OUT/.md5" "$OUT/.digest" &&
    openssl pkeyutl -verify -pubin -inkey "$2" -in "$OUT/.digest" -sigfile "$OUT/.sig" \
      -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 \
      -pkeyopt digest:sha256 -pkeyopt rsa_mgf1_md:sha256 &&
    rm -f "$OUT/.md5" "$OUT/.digest" "$OUT/.sig"
}

# A U-Boot image signed for an RSA-PSS chip: "SIGN", the length 256, the
# signature least significant byte first, "PSS "; it signs the digest that
# the image header holds at 32.
check_uboot_signature() { # IMAGE PUBLIC_KEY
  local img=$1
  [ "$(bytes_at "$img" 1024 8)" = "$(ascii SIGN)$(le32 256)" ] &&
    [ "$(bytes_at "$img" 1288 4)" = "$(ascii 'PSS ')" ] &&
    range "$img" 32 32 >"$OUT/.digest" &&
    printf "$(bytes_at "$img" 1032 256 | sed 's/../&\n/g' | tac | tr -d '\n' | sed 's/../\\x&/g')" >"$OUT/.sig" &&
    openssl pkeyutl -verify -pubin -inkey "$2" -in "$OUT/.digest" -sigfile "$OUT/.sig" \
      -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 \
      -pkeyopt digest:sha256 -pkeyopt rsa_mgf1_md:sha256 &&
    rm -f "$OUT/.digest" "$OUT/.sig"
}

# ---- the pipeline ------------------------------------------------------------

# Outside tools of the demo and its checks, with their Debian packages.
# sgdisk lives in /usr/sbin, which is not on every user's PATH: the system
# folders are searched after the user's own.
PATH=$PATH:/usr/sbin:/sbin
# From a source tree scripts/deps.sh installs them; an installed demo has
# no deps.sh beside it.
DEPS=$(dirname "${BASH_SOURCE[0]}")/deps.sh
for t in openssl:openssl img2simg:android-sdk-libsparse-utils simg2img:android-sdk-libsparse-utils \
  sgdisk:gdisk md5sum:coreutils od:coreutils cmp:diffutils; do
  command -v "${t%%:*}" >/dev/null && continue
  if [ -f "$DEPS" ]; then
    fail "${t%%:*} is missing (package ${t#*:}; $DEPS installs it)"
  fi
  fail "${t%%:*} is missing (install the Debian package ${t#*:}: apt install ${t#*:})"
done

echo "demo: programs from $BIN"
echo "demo: output in $OUT"

echo "== sample firmware"
step stages make_stages
mkdir -p "$SRC/Image"
step uboot-image make_uboot
step trust-image make_trust
step boot-image make_boot
step parameter-file make_parameter
step ddr-config make_ddr_cfg
step rootfs-sparse make_rootfs

if have ldrjoin; then
  produce loader-old "$SRC/loader_old.bin" "$BIN/ldrjoin" pack -c "-$CHIP_OLD" -v 1.2 \
    -1 "$SRC/stages/old/DdrUsb.bin" -2 "$SRC/stages/old/UsbBoot.bin" \
    -3 "$SRC/stages/old/FlashData.bin" -3 "$SRC/stages/old/FlashBoot.bin" -o "$SRC/loader_old.bin"
  produce loader-new "$SRC/loader_new.bin" "$BIN/ldrjoin" pack -c "-$CHIP_NEW" -v 1.2 \
    -1 "$SRC/stages/new/UsbHead.bin" -1 "$SRC/stages/new/UsbData.bin" \
    -3 "$SRC/stages/new/FlashHead.bin" -3 "$SRC/stages/new/FlashData.bin" \
    -3 "$SRC/stages/new/FlashBoot.bin" -o "$SRC/loader_new.bin"
  # The container ends with the firmware CRC-32 of everything before it.
  step loader-crc eval 'n=$(size_of "$SRC/loader_new.bin") &&
    [ "$(crc32_fw "$SRC/loader_new.bin" $((n - 4)))" = "$(le32_at "$SRC/loader_new.bin" $((n - 4)))" ]'
  row "$SRC/loader_new.bin" "its trailing CRC-32, computed here"
else
  skip loaders ldrjoin
fi

if have parcelkit && [ -e "$SRC/loader_new.bin" ]; then
  step package-dir make_package_dir
  produce package "$SRC/firmware.img" "$BIN/parcelkit" -pack "$SRC/package" "$SRC/firmware.img"
else
  skip_for package parcelkit "the loader (ldrjoin)"
fi
if have fwstitch && [ -e "$SRC/firmware.img" ]; then
  produce update-image "$SRC/update.img" "$BIN/fwstitch" "-$CHIP_NEW" "$SRC/loader_new.bin" "$SRC/firmware.img" "$SRC/update.img"
else
  skip_for update-image fwstitch "the package (parcelkit)"
fi
# SOURCE_DATE_EPOCH: packing the same inputs again gives the same bytes.
if [ -e "$SRC/update.img" ]; then
  step packing-reproducible eval 'A=$OUT/again && mkdir -p "$A" &&
    "$BIN/ldrjoin" pack -c "-$CHIP_NEW" -v 1.2 \
      -1 "$SRC/stages/new/UsbHead.bin" -1 "$SRC/stages/new/UsbData.bin" \
      -3 "$SRC/stages/new/FlashHead.bin" -3 "$SRC/stages/new/FlashData.bin" \
      -3 "$SRC/stages/new/FlashBoot.bin" -o "$A/loader_new.bin" &&
    "$BIN/parcelkit" -pack "$SRC/package" "$A/firmware.img" &&
    "$BIN/fwstitch" "-$CHIP_NEW" "$A/loader_new.bin" "$A/firmware.img" "$A/update.img" &&
    cmp "$A/loader_new.bin" "$SRC/loader_new.bin" && cmp "$A/update.img" "$SRC/update.img" && rm -rf "$A"'
  row "$SRC/update.img" "packed twice (ldrjoin, parcelkit, fwstitch): the same bytes"
fi

echo "== signing (vellum)"
SIGNED=$OUT/signed
mkdir -p "$SIGNED"
if have vellum; then
  for p in vellum ldrjoin parcelkit fwstitch; do
    if have $p; then cp "$BIN/$p" "$TOOLS/$p"; fi
  done
  write_settings
  mkdir -p "$OUT/keys"
  step keys vellum_ok "generating key ok." kk --bits=2048 --out="$OUT/keys"
  step select-keys vellum_ok "loading key ok." lk --key="$OUT/keys/private_key.pem" --pubkey="$OUT/keys/public_key.pem"
  mkdir -p "$OUT/sign"
  step sign-data-dir vellum_ok "setting sign argument ok." ss --out="$OUT/sign"

  if [ -e "$SRC/loader_old.bin" ]; then
    cp "$SRC/loader_old.bin" "$SIGNED/loader_old.bin"
    step chip-old vellum_ok "setting chip ok." cc --chip=$CHIP_OLD
    step sign-loader-old vellum_ok "signing loader_old ok" sl --loader="$SIGNED/loader_old.bin"
    step verify-loader-old vellum_ok "verifying loader_old ok" vl --loader="$SIGNED/loader_old.bin"
    row "$SIGNED/loader_old.bin" "vellum vl (old format, raw RSA)"
  fi
  if [ -e "$SRC/ddr_test.cfg" ]; then
    # The signed config: the secure header inserted before the CRC, the
    # sign mark at 32, a new CRC.
    cp "$SRC/ddr_test.cfg" "$SIGNED/ddr_test.cfg"
    step chip-old-ddr vellum_ok "setting chip ok." cc --chip=$CHIP_OLD
    step sign-ddr vellum_ok "signing ddr_test ok" sd --cfg="$SIGNED/ddr_test.cfg"
    step verify-ddr vellum_ok "verifying ddr_test ok" vd --cfg="$SIGNED/ddr_test.cfg"
    step ddr-layout eval 'n=$(size_of "$SIGNED/ddr_test.cfg") &&
      [ "$n" -eq $(($(size_of "$SRC/ddr_test.cfg") + 2048)) ] &&
      [ "$(bytes_at "$SIGNED/ddr_test.cfg" 32 1)" = 53 ] &&
      [ "$(bytes_at "$SIGNED/ddr_test.cfg" $((n - 2052)) 4)" = "$(ascii RSAK)" ] &&
      [ "$(crc32_fw "$SIGNED/ddr_test.cfg" $((n - 4)))" = "$(le32_at "$SIGNED/ddr_test.cfg" $((n - 4)))" ]'
    row "$SIGNED/ddr_test.cfg" "vellum vd; header, sign mark and CRC-32 in place"
  fi

  step chip-new vellum_ok "setting chip ok." cc --chip=$CHIP_NEW
  if [ -e "$SRC/loader_new.bin" ]; then
    cp "$SRC/loader_new.bin" "$SIGNED/loader_new.bin"
    step sign-loader-new vellum_ok "signing loader_new ok" sl --loader="$SIGNED/loader_new.bin"
    step verify-loader-new vellum_ok "verifying loader_new ok" vl --loader="$SIGNED/loader_new.bin"
    row "$SIGNED/loader_new.bin" "vellum vl (new format, RSA-PSS)"
    # The key data for the chip's OTP: the modulus (least significant byte
    # first) leads it, and the digest form is its SHA-256.
    step otp-raw vellum_ok "extract ok,saving at $SIGNED/otp_key.bin" \
      otp --loader="$SIGNED/loader_new.bin" "$SIGNED/otp_key.bin"
    step otp-hash vellum_ok "extract ok,saving at $SIGNED/otp_hash.bin" \
      otp --loader="$SIGNED/loader_new.bin" --hash "$SIGNED/otp_hash.bin"
    step otp-check eval '[ "$(size_of "$SIGNED/otp_key.bin")" -eq 560 ] &&
      [ "$(sha256_of "$SIGNED/otp_key.bin")" = "$(hex_of "$SIGNED/otp_hash.bin")" ] &&
      [ "$(bytes_at "$SIGNED/otp_key.bin" 0 256)" = "$(openssl rsa -pubin -in "$OUT/keys/public_key.pem" -noout -modulus |
        sed "s/^Modulus=//" | tr "A-F" "a-f" | sed "s/../&\n/g" | tac | tr -d "\n")" ]'
    row "$SIGNED/otp_hash.bin" "SHA-256 of the OTP key data, which holds the public modulus"
  fi
  if [ -e "$SRC/update.img" ]; then
    cp "$SRC/update.img" "$SIGNED/update.img"
    step sign-firmware vellum_ok "signing firmware ok" sf --firmware="$SIGNED/update.img"
    step verify-firmware vellum_ok "verifying firmware ok" vf --firmware="$SIGNED/update.img"
    step update-signature-openssl check_update_signature "$SIGNED/update.img" "$OUT/keys/public_key.pem"
    row "$SIGNED/update.img" "vellum vf (loader, uboot, trust, boot, update hash); trailer by openssl"
  fi

  echo "== offline signing (openssl as the outside signer)"
  # Extract the digests into the sign data directory, sign them elsewhere
  # (here: openssl with the same key), inject the signatures, verify.
  OFF=$OUT/offline
  mkdir -p "$OFF/sign-pss" "$OFF/sign-raw"
  cp "$SRC/Image/uboot.img" "$OFF/uboot.img"
  step offline-extract-state vellum_ok "setting sign argument ok." ss --extract --out="$OFF/sign-pss"
  step offline-extract-uboot vellum_ok "signing uboot ok" si --img="$OFF/uboot.img"
  if [ -e "$SRC/loader_new.bin" ]; then
    cp "$SRC/loader_new.bin" "$OFF/loader_new.bin"
    step offline-extract-loader vellum_ok "signing loader_new ok" sl --loader="$OFF/loader_new.bin"
  fi
  step offline-outside-sign outside_sign_pss "$OUT/keys/private_key.pem" "$OFF/sign-pss/"si_*.bin
  step offline-inject-state vellum_ok "setting sign argument ok." ss --inject
  step offline-inject-uboot vellum_ok "signing uboot ok" si --img="$OFF/uboot.img"
  if [ -e "$OFF/loader_new.bin" ]; then
    step offline-inject-loader vellum_ok "signing loader_new ok" sl --loader="$OFF/loader_new.bin"
  fi
  step offline-clear-state vellum_ok "setting sign argument ok." ss --state
  step offline-verify-uboot vellum_ok "verifying uboot ok" vi --img="$OFF/uboot.img"
  step offline-uboot-openssl check_uboot_signature "$OFF/uboot.img" "$OUT/keys/public_key.pem"
  row "$OFF/uboot.img" "vellum vi and openssl pkeyutl -verify, after extract, sign, inject"
  if [ -e "$OFF/loader_new.bin" ]; then
    step offline-verify-loader vellum_ok "verifying loader_new ok" vl --loader="$OFF/loader_new.bin"
    row "$OFF/loader_new.bin" "vellum vl after extract, openssl pkeyutl, inject"
  fi

  # An update image: its trailing digest covers the inner signatures, so the
  # first inject run signs the inside and extracts the final digest, which is
  # signed and injected in a second run.
  if [ -e "$SRC/update.img" ]; then
    mkdir -p "$OFF/sign-fw"
    cp "$SRC/update.img" "$OFF/update.img"
    step offline-fw-extract-state vellum_ok "setting sign argument ok." ss --extract --out="$OFF/sign-fw"
    step offline-fw-extract vellum_ok "signing firmware ok" sf --firmware="$OFF/update.img"
    step offline-fw-outside-sign outside_sign_pss "$OUT/keys/private_key.pem" "$OFF/sign-fw/"si_*.bin
    step offline-fw-inject-state vellum_ok "setting sign argument ok." ss --inject
    step offline-fw-inject-inside expect_status 243 \
      "si_update_hash.bin does not match the digest of this update firmware" \
      "$TOOLS/vellum" sf --firmware="$OFF/update.img"
    step offline-fw-outside-sign-digest outside_sign_pss "$OUT/keys/private_key.pem" "$OFF/sign-fw/si_update_hash.bin"
    step offline-fw-inject vellum_ok "signing firmware ok" sf --firmware="$OFF/update.img"
    step offline-fw-clear-state vellum_ok "setting sign argument ok." ss --state
    step offline-fw-verify vellum_ok "verifying firmware ok" vf --firmware="$OFF/update.img"
    step offline-fw-openssl check_update_signature "$OFF/update.img" "$OUT/keys/public_key.pem"
    row "$OFF/update.img" "vellum vf and openssl after two inject runs"
  fi

  # An old-format loader, raw RSA: the outside signer applies the bare
  # private-key operation to the digest.
  if [ -e "$SRC/loader_old.bin" ]; then
    cp "$SRC/loader_old.bin" "$OFF/loader_old.bin"
    step offline-raw-chip vellum_ok "setting chip ok." cc --chip=$CHIP_OLD
    step offline-raw-extract-state vellum_ok "setting sign argument ok." ss --extract --out="$OFF/sign-raw"
    step offline-raw-extract vellum_ok "signing loader_old ok" sl --loader="$OFF/loader_old.bin"
    step offline-raw-outside-sign outside_sign_raw "$OUT/keys/private_key.pem" "$OFF/sign-raw/"si_*.bin
    step offline-raw-inject-state vellum_ok "setting sign argument ok." ss --inject
    step offline-raw-inject vellum_ok "signing loader_old ok" sl --loader="$OFF/loader_old.bin"
    step offline-raw-clear-state vellum_ok "setting sign argument ok." ss --state
    step offline-raw-verify vellum_ok "verifying loader_old ok" vl --loader="$OFF/loader_old.bin"
    # Raw RSA is deterministic: the same bytes as signing in one go.
    if [ -e "$SIGNED/loader_old.bin" ]; then
      step offline-raw-same-as-online cmp "$OFF/loader_old.bin" "$SIGNED/loader_old.bin"
    fi
    row "$OFF/loader_old.bin" "vellum vl; identical to the loader signed in one go"
    step offline-raw-chip-back vellum_ok "setting chip ok." cc --chip=$CHIP_NEW
  fi

  # EC (secp256k1) and SM2 keys sign new-format headers too.
  if [ -e "$SRC/loader_new.bin" ]; then
    echo "== EC and SM2 keys"
    for algo in ec sm2; do
      K=$OUT/keys-$algo
      mkdir -p "$K"
      cp "$SRC/loader_new.bin" "$SIGNED/loader_new_$algo.bin"
      step $algo-keys vellum_ok "generating $algo key ok." kk --$algo --out="$K"
      # lk takes only keys of the type sign_algo signs with: the algorithm first.
      step $algo-algo vellum_ok "setting sign argument ok." ss --algo=$algo
      step $algo-select-keys vellum_ok "loading key ok." \
        lk --key="$K/${algo}_private_key.pem" --pubkey="$K/${algo}_public_key.pem"
      step $algo-sign-loader vellum_ok "signing loader_new_$algo ok" sl --loader="$SIGNED/loader_new_$algo.bin"
      step $algo-verify-loader vellum_ok "verifying loader_new_$algo ok" vl --loader="$SIGNED/loader_new_$algo.bin"
      row "$SIGNED/loader_new_$algo.bin" "vellum vl with the $algo key"
    done
    step rsa-algo vellum_ok "setting sign argument ok." ss --algo
    step rsa-select-keys vellum_ok "loading key ok." \
      lk --key="$OUT/keys/private_key.pem" --pubkey="$OUT/keys/public_key.pem"
  fi
else
  skip signing vellum
fi

echo "== HSM signing (SoftHSM2 through the PKCS#11 engine)"
# The key pair lives in a SoftHSM2 token; vellum reaches it through the
# engine that openssl.cnf beside it loads, and reads the PIN from a file.
HSM_MODULE=
for m in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  [ -e "$m" ] && HSM_MODULE=$m && break
done
HSM_ENGINE=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
if ! have vellum || [ ! -e "$SRC/loader_new.bin" ]; then
  skip_for hsm vellum "the loader (ldrjoin)"
elif [ -z "$HSM_MODULE" ] || [ ! -e "$HSM_ENGINE" ] || ! command -v softhsm2-util >/dev/null ||
  ! command -v pkcs11-tool >/dev/null; then
  printf '  skipped  hsm: softhsm2, opensc or libengine-pkcs11-openssl is not installed\n'
else
  H=$OUT/hsm
  HT=$H/tools
  mkdir -p "$H/tokens" "$HT"
  for p in vellum ldrjoin parcelkit fwstitch; do
    if have $p; then cp "$BIN/$p" "$HT/$p"; fi
  done
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$H/tokens" >"$H/softhsm2.conf"
  export SOFTHSM2_CONF=$H/softhsm2.conf
  # The PKCS#11 engine keeps its methods and key objects to the end of the
  # process; with a sanitizer build of vellum those are the engine's leaks,
  # not vellum's, and are suppressed (no effect on a normal build).
  printf 'leak:%s\n' EVP_PKEY_meth_new EC_KEY_METHOD_new RSA_meth_dup ENGINE_remove \
    ENGINE_ctrl_cmd_string ENGINE_load_private_key ENGINE_load_public_key >"$H/lsan.supp"
  SAVED_ASAN=${ASAN_OPTIONS-} SAVED_LSAN=${LSAN_OPTIONS-}
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0
  export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$H/lsan.supp:print_suppressions=0
  HSM_PIN=246810
  step hsm-token softhsm2-util --init-token --free --label fwdemo --so-pin 13579135 --pin $HSM_PIN
  step hsm-keypair pkcs11-tool --module "$HSM_MODULE" --token-label fwdemo --login --pin $HSM_PIN \
    --keypairgen --key-type rsa:2048 --label boot --id 01
  (umask 077 && printf '%s' $HSM_PIN >"$H/pin")
  cat >"$HT/openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $HSM_ENGINE
MODULE_PATH = $HSM_MODULE
init = 0
CNF
  sed -e 's/^using_hsm=.*/using_hsm=true/' -e 's/^hsm_engine_id=.*/hsm_engine_id=pkcs11/' \
    -e "s|^sign_out=.*|sign_out=$H|" "$TOOLS/setting.ini" >"$HT/setting.ini"
  hsm_ok() { local want=$1; shift; TOOLS=$HT vellum_ok "$want" "$@"; }
  step hsm-chip hsm_ok "setting chip ok." cc --chip=$CHIP_NEW
  step hsm-select-keys hsm_ok "loading key ok." \
    lk --key="pkcs11:token=fwdemo;object=boot;type=private;pin-source=file:$H/pin" \
    --pubkey="pkcs11:token=fwdemo;object=boot;type=public"
  cp "$SRC/loader_new.bin" "$H/loader_new.bin"
  step hsm-sign-loader hsm_ok "signing loader_new ok" sl --loader="$H/loader_new.bin"
  step hsm-verify-loader hsm_ok "verifying loader_new ok" vl --loader="$H/loader_new.bin"
  # The key in the token is not the demo's file key: the file key must not
  # verify what the token signed.
  step hsm-other-key-refused expect_status 247 "failed to check signature on usbhead" \
    "$TOOLS/vellum" vl --loader="$H/loader_new.bin"
  row "$H/loader_new.bin" "vellum vl with the token's key; refused with another key"
  unset SOFTHSM2_CONF
  ASAN_OPTIONS=$SAVED_ASAN LSAN_OPTIONS=$SAVED_LSAN
  [ -n "$ASAN_OPTIONS" ] || unset ASAN_OPTIONS
  [ -n "$LSAN_OPTIONS" ] || unset LSAN_OPTIONS
fi

echo "== programmer images (ingot)"
UPDATE=$SIGNED/update.img
[ -e "$UPDATE" ] || UPDATE=$SRC/update.img
PARTS=$OUT/unpacked   # the partition images inside the (signed) update image
if have fwstitch && have parcelkit && [ -e "$UPDATE" ]; then
  produce unpack-update "$PARTS/update/firmware.img" "$BIN/fwstitch" -unpack "$UPDATE" "$PARTS/update"
  produce unpack-package "$PARTS/package/Image/uboot.img" "$BIN/parcelkit" -unpack "$PARTS/update/firmware.img" "$PARTS/package"
  [ "$UPDATE" = "$SIGNED/update.img" ] || row "$UPDATE" "fwstitch -unpack: MD5 digest field and layout"
fi
if [ -e "$SRC/Image/rootfs.img" ]; then
  step rootfs-expand simg2img "$SRC/Image/rootfs.img" "$OUT/rootfs.expanded"
  step rootfs-roundtrip cmp "$OUT/rootfs.expanded" "$SRC/rootfs.raw"
  row "$SRC/Image/rootfs.img" "simg2img gives back the raw rootfs"
fi

# check_at IMAGE SECTOR FILE: FILE is stored at SECTOR of IMAGE.
check_at() {
  same_range "$1" $(($2 * 512)) "$3" || { echo "$3 is not at sector $2 of $1"; return 1; }
}
# The partitions of the parameter file hold the images of the package.
check_partitions() { # IMAGE
  check_at "$1" 0x2000 "$PARTS/package/Image/uboot.img" &&
    check_at "$1" 0x2800 "$PARTS/package/Image/trust.img" &&
    check_at "$1" 0x3000 "$PARTS/package/Image/boot.img" &&
    check_at "$1" 0x4000 "$OUT/rootfs.expanded"
}
# sgdisk reads the GPT and finds the four partitions at their sectors.
check_gpt() { # IMAGE
  local img=$1 out want
  out=$(sgdisk -p "$1" 2>&1) || { printf '%s\n' "$out"; return 1; }
  printf '%s\n' "$out"
  for want in "1 8192 10239 uboot" "2 10240 12287 trust" "3 12288 16383 boot" "4 16384 [0-9]+ rootfs"; do
    set -- $want
    grep -Eq "^ +$1 +$2 +$3 .* $4\$" <<<"$out" || { echo "no partition: $want"; return 1; }
  done
  # The uuid lines name the unique GUIDs; boot is bootable (attribute bit 2).
  out=$(sgdisk -i 3 "$img" 2>&1) && printf '%s\n' "$out" &&
    grep -qx "Partition unique GUID: ${BOOT_UUID^^}" <<<"$out" &&
    grep -qx "Attribute flags: 0000000000000004" <<<"$out" &&
    out=$(sgdisk -i 4 "$img" 2>&1) && printf '%s\n' "$out" &&
    grep -qx "Partition unique GUID: ${ROOTFS_UUID^^}" <<<"$out" || { echo "wrong GUID or attributes"; return 1; }
}
# An SLC NAND partition image is the page image eccforge makes of the data.
check_slc() { # PARTITION_IMAGE DATA
  "$BIN/eccforge" "$2" "$1.eccforge" 2048 64 &&
    cmp "$1" "$1.eccforge" && rm -f "$1.eccforge"
}
# expect_ok LINE CMD...: CMD succeeds and prints LINE (CR LF endings allowed).
expect_ok() {
  local want=$1; shift
  local out
  out=$("$@" 2>&1); local rc=$?
  printf '%s\n' "$out"
  [ $rc -eq 0 ] || return $rc
  tr -d '\r' <<<"$out" | grep -qxF -- "$want" || { echo "missing line: $want"; return 1; }
}

if have ingot && [ -e "$UPDATE" ] && [ -d "$PARTS/package" ]; then
  I=$OUT/ingot
  for t in emmc spinor spinand slc; do mkdir -p "$I/$t"; done
  ok="creating programming image ok."
  step ingot-emmc expect_ok "$ok" "$BIN/ingot" -i "$UPDATE" -t emmc -o "$I/emmc"
  step emmc-gpt check_gpt "$I/emmc/out_image.bin"
  step emmc-partitions check_partitions "$I/emmc/out_image.bin"
  row "$I/emmc/out_image.bin" "sgdisk -p/-i: partitions, GUIDs, bootable; contents at their sectors"
  step ingot-spinor expect_ok "$ok" "$BIN/ingot" -i "$UPDATE" -t spinor -o "$I/spinor"
  step spinor-gpt check_gpt "$I/spinor/out_image.bin"
  step spinor-partitions check_partitions "$I/spinor/out_image.bin"
  row "$I/spinor/out_image.bin" "sgdisk -p/-i: partitions, GUIDs, bootable; contents at their sectors"
  step ingot-spinand expect_ok "$ok" "$BIN/ingot" -i "$UPDATE" -t spinand -b 128 -p 2 -o "$I/spinand"
  step spinand-partitions eval 'cmp "$I/spinand/uboot.img" "$PARTS/package/Image/uboot.img" &&
    cmp "$I/spinand/boot.img" "$PARTS/package/Image/boot.img" &&
    cmp "$I/spinand/rootfs.img" "$OUT/rootfs.expanded"'
  row "$I/spinand/uboot.img" "the signed uboot.img, byte for byte"
  row "$I/spinand/rootfs.img" "the expanded rootfs, byte for byte"
  # One IDBlock for all: at sector 64 of the eMMC and SPI NOR images and at
  # the start of the SPI NAND one.
  step idblock-same-everywhere eval '
    [ "$(bytes_at "$I/spinand/idblock.img" 0 16)" != 00000000000000000000000000000000 ] &&
    cmp <(head -c 16384 "$I/spinand/idblock.img") <(range "$I/emmc/out_image.bin" $((64 * 512)) 16384) &&
    cmp <(head -c 16384 "$I/spinand/idblock.img") <(range "$I/spinor/out_image.bin" $((64 * 512)) 16384)'
  row "$I/spinand/idblock.img" "the IDBlock at sector 64 of the eMMC and SPI NOR images"
  step ingot-slc expect_ok "$ok" "$BIN/ingot" -i "$UPDATE" -t slc -b 128 -p 2 -s 64 -o "$I/slc"
  if have eccforge; then
    step slc-pages eval 'check_slc "$I/slc/uboot.img" "$PARTS/package/Image/uboot.img" &&
      check_slc "$I/slc/boot.img" "$PARTS/package/Image/boot.img"'
    row "$I/slc/uboot.img" "eccforge of the signed uboot.img (2048+64 pages)"
  fi
else
  skip_for programmer-images ingot "the update image (ldrjoin, parcelkit, fwstitch)"
fi

echo "== GPT to env (lectern)"
if have lectern; then
  step lectern expect_ok "Converting ok.($OUT/gpt_env.txt)" \
    "$BIN/lectern" -i "$SRC/parameter.txt" -o "$OUT/gpt_env.txt" -n MB
  want='uuid_disk=${uuid_gpt_disk};name=uboot,start=4MB,size=1MB,uuid=${uuid_gpt_uboot};'
  want+='name=trust,start=5MB,size=1MB,uuid=${uuid_gpt_trust};'
  want+="name=boot,start=6MB,size=2MB,bootable,uuid=${BOOT_UUID//-/};"
  want+="name=rootfs,start=8MB,size=-,uuid=${ROOTFS_UUID//-/};"
  printf '%s' "$want" >"$OUT/gpt_env.expected"
  step lectern-text cmp "$OUT/gpt_env.txt" "$OUT/gpt_env.expected"
  row "$OUT/gpt_env.txt" "the expected env text, byte for byte"
else
  skip lectern lectern
fi

echo "== firmware merger (Bindery)"
if have Bindery; then
  mkdir -p "$OUT/bindery"
  cat >"$SRC/bindery.ini" <<EOF
[System]
FwVersion=1.0.0
[IDBlock]
PartOffset=0x40
PartSize=0x400
Flag=0
DDR_Bin=ddr.bin
Loader_Bin=miniloader.bin
[UserPart1]
Name=uboot
Type=0x8
Flag=0
PartOffset=0x2000
PartSize=0x800
File=Image/uboot.img
[UserPart2]
Name=boot
Type=0x8
Flag=0
PartOffset=0x3000
PartSize=0x1000
File=Image/boot.img
EOF
  step bindery expect_ok "Generating firmware OK." "$BIN/Bindery" -P "$SRC/bindery.ini" "$OUT/bindery"
  step bindery-md5 eval '[ "$(md5sum <"$OUT/bindery/Firmware.img" | cut -c1-32)" = "$(hex_of "$OUT/bindery/Firmware.md5")" ]'
  step bindery-partitions eval 'check_at "$OUT/bindery/Firmware.img" 0x2000 "$SRC/Image/uboot.img" &&
    check_at "$OUT/bindery/Firmware.img" 0x3000 "$SRC/Image/boot.img"'
  row "$OUT/bindery/Firmware.img" "md5sum equals Firmware.md5; partitions at their sectors"
  # The IDBlock Bindery built (36 sectors at sector 64: four header sectors,
  # the DDR and loader stages in whole 2 KiB pieces), signed for the
  # old-format chip.
  if have vellum; then
    step idblock-extract eval 'range "$OUT/bindery/Firmware.img" $((64 * 512)) $((36 * 512)) >"$OUT/bindery/idblock.bin"'
    step idblock-chip vellum_ok "setting chip ok." cc --chip=$CHIP_OLD
    step idblock-sign vellum_ok "signing idblock ok" sb --idb="$OUT/bindery/idblock.bin"
    step idblock-verify vellum_ok "verifying idblock ok" vb --idb="$OUT/bindery/idblock.bin"
    step idblock-chip-back vellum_ok "setting chip ok." cc --chip=$CHIP_NEW
    row "$OUT/bindery/idblock.bin" "Bindery's IDBlock signed: vellum vb"
  fi
  # SOURCE_DATE_EPOCH: the same configuration gives the same bytes.
  mkdir -p "$OUT/bindery-again"
  step bindery-reproducible eval '"$BIN/Bindery" -P "$SRC/bindery.ini" "$OUT/bindery-again" >/dev/null &&
    cmp "$OUT/bindery/Firmware.img" "$OUT/bindery-again/Firmware.img" &&
    cmp "$OUT/bindery/Firmware.md5" "$OUT/bindery-again/Firmware.md5" && rm -rf "$OUT/bindery-again"'
else
  skip bindery Bindery
fi

echo "== BCH pages (eccforge)"
if have eccforge; then
  # 32 whole pages, then one and a half units.
  noise "$SRC/nand_raw.bin" $((64 * KiB + 1500)) 21
  step eccforge "$BIN/eccforge" "$SRC/nand_raw.bin" "$OUT/nand_ecc.bin" 2048 64
  step eccforge-layout eval '[ "$(size_of "$OUT/nand_ecc.bin")" -eq $((32 * 2112 + 2 * 1056)) ] &&
    [ "$(bytes_at "$OUT/nand_ecc.bin" 1024 4)" = 00000000 ] &&
    [ "$(bytes_at "$OUT/nand_ecc.bin" $((2112 + 1024)) 4)" = 04000000 ] &&
    [ "$(bytes_at "$OUT/nand_ecc.bin" $((32 * 2112 + 1024)) 4)" = 80000000 ] &&
    cmp <(head -c 1024 "$OUT/nand_ecc.bin") <(head -c 1024 "$SRC/nand_raw.bin")'
  row "$OUT/nand_ecc.bin" "page layout: size, page counters, data in place"
else
  skip eccforge eccforge
fi

echo "== inspection (fwinfo)"
# fwinfo --verify on what the demo made: every CRC, digest and bound, and,
# with the demo's public key, every signature; then the layout maps.
if have fwinfo; then
  MAPS=$OUT/maps
  mkdir -p "$MAPS"
  PUB=$OUT/keys/public_key.pem
  # fwinfo_verify NAME [--pubkey=PEM] FILE...: only the files that exist.
  fwinfo_verify() {
    local name=$1; shift
    local opts=() files=() f
    while [ $# -gt 0 ] && [ "${1#--}" != "$1" ]; do opts+=("$1"); shift; done
    for f in "$@"; do [ -e "$f" ] && files+=("$f"); done
    [ ${#files[@]} -gt 0 ] || return 0
    step "$name" "$BIN/fwinfo" --verify "${opts[@]}" "${files[@]}"
  }
  fwinfo_verify fwinfo-unsigned "$SRC/loader_old.bin" "$SRC/loader_new.bin" "$SRC/ddr_test.cfg" \
    "$SRC/firmware.img" "$SRC/update.img" "$SRC/Image/"*.img "$OUT/bindery/Firmware.img" \
    "$OUT/ingot/emmc/out_image.bin" "$OUT/ingot/spinor/out_image.bin" "$OUT/ingot/spinand" "$OUT/ingot/slc"
  if [ -e "$PUB" ]; then
    fwinfo_verify fwinfo-signed --pubkey="$PUB" "$SIGNED/loader_old.bin" "$SIGNED/loader_new.bin" \
      "$SIGNED/ddr_test.cfg" "$SIGNED/update.img" "$OUT/bindery/idblock.bin" "$OUT/offline/uboot.img" \
      "$OUT/offline/loader_new.bin" "$OUT/offline/update.img" "$OUT/offline/loader_old.bin" \
      "$OUT/ingot/emmc/out_image.bin" "$OUT/ingot/spinor/out_image.bin"
    for algo in ec sm2; do
      fwinfo_verify fwinfo-signed-$algo --pubkey="$OUT/keys-$algo/${algo}_public_key.pem" \
        "$SIGNED/loader_new_$algo.bin"
    done
    [ -e "$SIGNED/update.img" ] && row "$SIGNED/update.img" "fwinfo --verify --pubkey: digests, CRCs and signatures inside"
  fi
  # map NAME FILE...: the layout of the files as an SVG picture.
  map() {
    local name=$1; shift
    local files=() f
    for f in "$@"; do [ -e "$f" ] && files+=("$f"); done
    [ ${#files[@]} -gt 0 ] || return 0
    produce map-$name "$MAPS/$name.svg" "$BIN/fwinfo" --svg="$MAPS/$name.svg" "${files[@]}"
  }
  UPDATE_MAP=$SIGNED/update.img
  [ -e "$UPDATE_MAP" ] || UPDATE_MAP=$SRC/update.img
  map update-image "$UPDATE_MAP"
  map emmc "$OUT/ingot/emmc/out_image.bin"
  map spinor "$OUT/ingot/spinor/out_image.bin"
  map firmware-img "$OUT/bindery/Firmware.img"
  map loaders "$SRC/loader_old.bin" "$SRC/loader_new.bin"
  [ -e "$MAPS/update-image.svg" ] && row "$MAPS/update-image.svg" "fwinfo --svg: the layout of the update image"
  [ -e "$MAPS/emmc.svg" ] && row "$MAPS/emmc.svg" "fwinfo --svg: the layout of the eMMC image"
else
  skip inspection fwinfo
fi

echo "== results"
printf '%-44s %10s  %s\n' "file" "bytes" "check"
for r in "${ROWS[@]}"; do
  f=${r%%$'\t'*}
  printf '%-44s %10s  %s\n' "${f#"$OUT"/}" "$(size_of "$f")" "${r#*$'\t'}"
done
if [ ${#NOT_BUILT[@]} -gt 0 ]; then
  echo "demo: not built yet: ${NOT_BUILT[*]} (their steps were skipped)"
  if [ "${DEMO_REQUIRE_ALL:-0}" = 1 ]; then
    echo "demo: FAILED: every program is required (DEMO_REQUIRE_ALL=1)"
    exit 1
  fi
  echo "demo: every step that could run passed"
  exit 0
fi
echo "demo: all steps passed"
