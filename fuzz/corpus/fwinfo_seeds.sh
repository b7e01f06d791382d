#!/usr/bin/env bash
# Remakes the seed inputs of the fwinfo fuzz targets with the built programs
# and the outside writers (img2simg, mkbootimg, sgdisk), small enough for
# quick runs:  fuzz/corpus/fwinfo_seeds.sh BUILD_BIN_DIR
set -euo pipefail
bin=$(cd "${1:?usage: $0 BUILD_BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOURCE_DATE_EPOCH=1700000000
out=$here/fwinfo
nand=$here/fwinfo_nand
rm -rf "$out" "$nand"
mkdir -p "$out" "$nand"

printf 'usb-head-data' > UsbData.bin
head -c 600 /dev/zero | tr '\0' 'D' > FlashData.bin
head -c 900 /dev/zero | tr '\0' 'F' > FlashBoot.bin
"$bin/ldrjoin" pack -c -ZT3308 -v 1.2 -1 UsbData.bin -3 FlashData.bin -3 FlashBoot.bin -o loader.bin >/dev/null
head -c 3000 /dev/zero | tr '\0' 'R' > flat.img
img2simg flat.img sparse.img 1024 >/dev/null
mkdir -p pkg/Image
printf 'TYPE: GPT\nCMDLINE: mtdparts=x:0x80@0x2000(boot),-@0x2080(rootfs:grow)\n' > pkg/parameter.txt
printf 'boot' > pkg/Image/boot.img
cp sparse.img pkg/Image/rootfs.img
cp loader.bin pkg/Image/loader.bin
printf 'package-file package-file\nbootloader Image/loader.bin\nparameter parameter.txt\nboot Image/boot.img\nrootfs Image/rootfs.img\n' \
  > pkg/package-file
"$bin/parcelkit" -pack pkg package.img >/dev/null
"$bin/fwstitch" -ZT3308 loader.bin package.img update.img >/dev/null
cp loader.bin package.img update.img sparse.img "$out/"

# Programmer files of ingot: the IDBlock (its first sectors), a GPT image
# cut after its table, and SLC pages for the folder reader.
for t in spinand emmc slc; do mkdir -p "ingot-$t"; done
"$bin/ingot" -i update.img -t spinand -b 16 -p 2 -o ingot-spinand >/dev/null
"$bin/ingot" -i update.img -t emmc -o ingot-emmc >/dev/null
"$bin/ingot" -i update.img -t slc -b 16 -p 2 -s 64 -o ingot-slc >/dev/null
head -c 8192 ingot-spinand/idblock.img > "$out/idblock.img"
head -c 40960 ingot-emmc/out_image.bin > "$out/gpt.img"
{ printf '\x40\x80'; head -c $((4 * 2112)) ingot-slc/idblock.img; head -c $((4 * 2112)) ingot-slc/gpt.img;
  head -c $((4 * 2112)) ingot-slc/boot.img; } > "$nand/slc"
{ printf '\x40\x80'; head -c 4096 ingot-spinand/idblock.img; head -c 4096 ingot-spinand/gpt.img;
  head -c 4096 ingot-spinand/boot.img; } > "$nand/spinand"

truncate -s 96K disk.img
sgdisk -a 1 -n 1:40:80 -c 1:boot -n 2:81:120 -c 2:data disk.img >/dev/null
cp disk.img "$out/sgdisk.img"

head -c 300 /dev/zero | tr '\0' 'K' > kernel
head -c 200 /dev/zero | tr '\0' 'A' > ramdisk
mkbootimg --kernel kernel --ramdisk ramdisk --pagesize 2048 --header_version 2 --dtb ramdisk -o "$out/boot.img"

# U-Boot, trust and DDR config headers as their build tools leave them.
python3 - "$out" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
u = bytearray(4096); u[0:6] = b'LOADER'; struct.pack_into('<I', u, 28, 32)
u[1024:1032] = b'SIGN' + struct.pack('<I', 256); u[1288:1292] = b'PSS '
open(out + '/uboot.img', 'wb').write(u)
t = bytearray(1400); t[0:4] = b'BL3X'; struct.pack_into('<HHHH', t, 8, 0x33, 0, 224, 2)
open(out + '/trust.img', 'wb').write(t)
c = bytearray(300); c[0:4] = b'CFG\0'; c[17] = 10; struct.pack_into('<IH', c, 20, 64, 0)
struct.pack_into('<II', c, 66, 100, 128)
poly = 0x04C10DB7
def crc(b):
    r = 0
    for x in b:
        r ^= x << 24
        for _ in range(8):
            r = ((r << 1) ^ poly) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF
    return r
c += struct.pack('<I', crc(c))
open(out + '/ddr.cfg', 'wb').write(c)
f = bytearray(16 * 512); f[0:4] = b'ZTFP'; struct.pack_into('<IIIIIII', f, 12, 0x01000000, 512, 1, 12, 128, 2, 0)
for i, (name, typ, off, size) in enumerate([(b'vendor', 1, 8, 2), (b'uboot', 8, 10, 2)]):
    e = 512 + 128 * i
    f[e:e + len(name)] = name; struct.pack_into('<IIII', f, e + 32, typ, off, size, 600 if typ == 8 else 0)
f[10 * 512:10 * 512 + 6] = b'LOADER'
struct.pack_into('<I', f, 504, crc(f[512:512 + 256]))
struct.pack_into('<I', f, 508, crc(f[0:508]))
f += f[512:4096] + f[0:512]
open(out + '/Firmware.img', 'wb').write(f)
PY
ls -la "$out" "$nand"
