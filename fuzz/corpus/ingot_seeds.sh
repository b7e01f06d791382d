#!/usr/bin/env bash
# Remakes the seed inputs of ingot's fuzz targets with the built packers:
#   fuzz/corpus/ingot_seeds.sh BUILD_BIN_DIR
set -euo pipefail
bin=$(cd "${1:?usage: $0 BUILD_BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOURCE_DATE_EPOCH=1700000000
printf 'usb-head-data' > UsbHead.bin
head -c 700 /dev/zero | tr '\0' 'D' > FlashData.bin
head -c 2100 /dev/zero | tr '\0' 'F' > FlashBoot.bin
"$bin/ldrjoin" pack -c -ZT3308 -v 1.2 -1 UsbHead.bin -3 FlashData.bin -3 FlashBoot.bin -o loader.bin >/dev/null
# A small sparse image: data, a fill run and a hole.
{ head -c 4096 /dev/urandom; head -c 8192 /dev/zero | tr '\0' '\245'; head -c 8192 /dev/zero; } > raw.img
if command -v img2simg >/dev/null; then img2simg raw.img sparse.img; else cp raw.img sparse.img; fi
for layout in mtd gpt; do
  rm -rf pkg && mkdir -p pkg/Image
  {
    [ $layout = gpt ] && printf 'TYPE: GPT\n'
    printf 'CMDLINE: mtdparts=x:0x10@0x2000(boot:bootable),0x40@0x2010(system),-@0x3000(userdata:grow)\n'
    printf 'uuid:system=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n'
  } > pkg/parameter.txt
  printf 'boot' > pkg/Image/boot.img
  cp sparse.img pkg/Image/system.img
  printf 'package-file package-file\nbootloader loader.bin\nparameter parameter.txt\nboot Image/boot.img\nsystem Image/system.img\n' > pkg/package-file
  cp loader.bin pkg/
  "$bin/parcelkit" -pack pkg package.img >/dev/null
  "$bin/fwstitch" -ZT3308 loader.bin package.img update.img >/dev/null
  mkdir -p "$here/ingot_reader_fuzz"
  # Byte 0 picks the layout: eMMC.
  { printf '\0'; cat update.img; } > "$here/ingot_reader_fuzz/update_$layout"
done
mkdir -p "$here/ingot_sparse_fuzz"
# Bytes 0-3: partition size in sectors (0x40).
{ printf '\100\0\0\0'; cat sparse.img; } > "$here/ingot_sparse_fuzz/sparse"
