#!/usr/bin/env bash
# Remakes the small seed inputs under fuzz/corpus/ for the fuzz targets of
# ingot and vellum, with the project's packers, img2simg for the sparse seed
# and python3 for the small binary headers. The packers' own seeds come from
# fuzz/corpus/packers_seeds.sh.
#   scripts/make_corpus.sh BUILD_BIN_DIR
set -euo pipefail
bin=$(cd "${1:?usage: $0 BUILD_BIN_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/fuzz/corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOURCE_DATE_EPOCH=1700000000

# A small update image: loader container, parameter (GPT and MTD forms), a
# raw and an Android sparse partition.
printf 'usb-data' > UsbData.bin
printf 'usb' > UsbBoot.bin
head -c 512 /dev/zero | tr '\0' 'D' > FlashData.bin
head -c 1100 /dev/zero | tr '\0' 'F' > FlashBoot.bin
"$bin/ldrjoin" pack -c -ZT3308 -v 1.2 -1 UsbData.bin -2 UsbBoot.bin -3 FlashData.bin -3 FlashBoot.bin \
  -o loader.bin >/dev/null
head -c 8192 /dev/zero | tr '\0' 'R' > raw.img
{ head -c 4096 /dev/zero; head -c 4096 /dev/zero | tr '\0' 'D'; head -c 8192 /dev/zero; } > flat.img
img2simg flat.img sparse.img 4096 >/dev/null
uuid='uuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9'
for form in gpt mtd; do
  mkdir -p "pkg-$form/Image"
  if [ "$form" = gpt ]; then
    printf 'FIRMWARE_VER:1.0\nTYPE: GPT\nCMDLINE:mtdparts=x:0x10@0x40(boot),0x20@0x50(system),-@0x70(rootfs:grow)\n%s\n' "$uuid" \
      > "pkg-$form/parameter.txt"
  else
    printf 'CMDLINE:mtdparts=x:0x10@0x2000(boot),0x20@0x2010(system),-@0x2030(rootfs:grow)\n' > "pkg-$form/parameter.txt"
  fi
  cp raw.img "pkg-$form/Image/boot.img"
  cp sparse.img "pkg-$form/Image/system.img"
  printf 'package-file package-file\nparameter parameter.txt\nboot Image/boot.img\nsystem Image/system.img\n' \
    > "pkg-$form/package-file"
  "$bin/parcelkit" -pack "pkg-$form" "package-$form.img" >/dev/null
  "$bin/fwstitch" -ZT3308 loader.bin "package-$form.img" "update-$form.img" >/dev/null
done

seed() {  # seed DIR NAME PREFIX-BYTES(printf) FILE
  mkdir -p "$out/$1"
  { printf "$3"; cat "$4"; } > "$out/$1/$2"
}
rm -rf "$out/ingot_image" "$out/gpt" "$out/vellum_sign_image" "$out/vellum_sign_idb" "$out/vellum_sign_ddr" \
  "$out/vellum_readers" "$out/vellum_loader"
# ingot_image: byte 0 layout/format, byte 1 geometry.
seed ingot_image emmc-gpt '\x00\x01' update-gpt.img
seed ingot_image spinand-mtd '\x02\x05' update-mtd.img
seed ingot_image slc-mtd '\x23\x05' update-mtd.img
seed ingot_image nor-loader '\x01\x00' loader.bin
seed ingot_image emmc-sparse '\x08\x01' sparse.img
seed ingot_image emmc-parameter '\x0c\x01' pkg-gpt/parameter.txt
seed gpt parameter '\x00\x00\x10\x00' pkg-gpt/parameter.txt

# vellum: byte 0 settings (1 = offline extract), byte 1 the form.
python3 - "$work" <<'PY'
import struct, sys
w = sys.argv[1]
def put(b, off, fmt, *v): struct.pack_into('<' + fmt, b, off, *v)
# U-Boot: "LOADER", digest length 32 at 28, digest at 32.
u = bytearray(4096); u[0:6] = b'LOADER'; put(u, 28, 'I', 32); u[32:64] = bytes(range(32))
open(w + '/uboot.img', 'wb').write(u)
t = bytearray(u); t[0:6] = b'TOS\0\0\0'; open(w + '/toc.img', 'wb').write(t)
# Trust: "BL3X", algorithm (RSA-PSS, SHA-256) at 8, signature offset in words at 12, 1 component.
tr = bytearray(800 + 48 + 256 + 512); tr[0:4] = b'BL3X'; put(tr, 8, 'H', 0x33); put(tr, 12, 'H', (800 + 48) // 4); put(tr, 14, 'H', 1)
open(w + '/trust.img', 'wb').write(tr)
# Android boot image with an SHA-256 id at 576 and a second digest marked at 620.
a = bytearray(2048); a[0:8] = b'ANDROID!'; put(a, 40, 'I', 0x100); a[576:608] = bytes(range(32)); put(a, 620, 'I', 0x100)
open(w + '/android.img', 'wb').write(a)
# Android boot images of header versions 0 and 2, page size 2048, whose SHA-1
# id at 576 covers the parts (each followed by its size).
import hashlib
def boot(version, parts):
    page = 2048
    h = bytearray(page); h[0:8] = b'ANDROID!'
    put(h, 8, 'I', len(parts[0])); put(h, 16, 'I', len(parts[1])); put(h, 24, 'I', len(parts[2]))
    put(h, 36, 'II', page, version)
    sha = hashlib.sha1()
    for p in parts:
        sha.update(p); sha.update(struct.pack('<I', len(p)))
    h[576:596] = sha.digest()
    if version >= 1: put(h, 1632, 'IQI', len(parts[3]), 0, 1648 if version == 1 else 1660)
    if version >= 2: put(h, 1648, 'IQ', len(parts[4]), 0x11f00000)
    out = bytes(h)
    for p in parts:
        out += p + bytes(-len(p) % page)
    return out
open(w + '/android-v0.img', 'wb').write(boot(0, [bytes(range(100)), b'r' * 50, b'']))
open(w + '/android-v2.img', 'wb').write(boot(2, [bytes(range(100)), b'r' * 50, b's' * 10, b'', b'd' * 30]))
# IDBlock: 4 head sectors, 4 data and 4 code sectors; tag, data sectors at 506, total at 508.
i = bytearray(512 * 12); put(i, 0, 'I', 0x0FF0AA55); put(i, 8, 'I', 1); put(i, 506, 'HH', 4, 8)
i[2048:2060] = b'ddr-data....'; i[4096:4108] = b'loader-code.'
open(w + '/idb.img', 'wb').write(i)
# New-format header "ZTSS": digest words 0x180 at 8, one item at sector 4 of 4 sectors.
n = bytearray(2048 + 2048); n[0:4] = b'ZTSS'; put(n, 8, 'HH', 0x180, 1); put(n, 12, 'I', 0x11); put(n, 120, 'HH', 4, 4)
open(w + '/nidb.img', 'wb').write(n)
# DDR test config: tag, record size 10 at 17, table at 40, index 0, item of 64 bytes at 80; CRC at the end (the fuzzer fixes it).
d = bytearray(80 + 64 + 4); d[0:4] = b'CFG\0'; d[17] = 10; put(d, 20, 'I', 40); put(d, 24, 'H', 0); put(d, 42, 'I', 64); put(d, 46, 'I', 80)
d[80:144] = bytes(range(64)); open(w + '/ddr.bin', 'wb').write(d)
PY
seed vellum_sign_image uboot '\x01\x00' uboot.img
seed vellum_sign_image toc '\x01\x01' toc.img
seed vellum_sign_image trust '\x01\x02' trust.img
seed vellum_sign_image android '\x01\x03' android.img
seed vellum_sign_image android-v0 '\x00\x03' android-v0.img
seed vellum_sign_image android-v2 '\x00\x03' android-v2.img
seed vellum_sign_idb plain '\x01\x00' idb.img
seed vellum_sign_idb scrambled '\x01\x01' idb.img
seed vellum_sign_idb new '\x05\x02' nidb.img
seed vellum_sign_ddr old '\x01\x01' ddr.bin
seed vellum_sign_ddr new '\x05\x01' ddr.bin
# vellum_readers: byte 0 settings, byte 1 the reader (0 IDBlock, 1 DDR config
# with its CRC made valid, 3 U-Boot, 4 trust, 5 Android).
seed vellum_readers idb '\x00\x00' idb.img
seed vellum_readers nidb '\x04\x00' nidb.img
seed vellum_readers ddr '\x00\x01' ddr.bin
seed vellum_readers uboot '\x00\x03' uboot.img
seed vellum_readers trust '\x00\x04' trust.img
seed vellum_readers android '\x00\x05' android.img
seed vellum_readers android-v2 '\x00\x05' android-v2.img
# vellum_loader: byte 0 settings (bit 7: CRC made valid); an old-format
# loader and one with the new-format head entries.
python3 - "$work" <<'PY'
import struct, sys
w = sys.argv[1]
h = bytearray(2048); h[0:4] = b'ZTNS'; struct.pack_into('<HH', h, 8, 0x180, 1); struct.pack_into('<HH', h, 120, 4, 4)
open(w + '/UsbHead.bin', 'wb').write(h)
f = bytearray(h); f[0:4] = b'ZTSS'; open(w + '/FlashHead.bin', 'wb').write(f)
PY
"$bin/ldrjoin" pack -c -ZT3588 -v 1.0 -1 UsbHead.bin -1 UsbData.bin -3 FlashHead.bin -3 FlashData.bin \
  -3 FlashBoot.bin -o new-loader.bin >/dev/null
seed vellum_loader old '\x80' loader.bin
seed vellum_loader new '\x84' new-loader.bin
echo "seeds written to $out"
