#!/usr/bin/env bash
# Remakes the seed inputs of the three unpacker fuzz targets with the built
# packers:  fuzz/corpus/packers_seeds.sh BUILD_BIN_DIR
set -euo pipefail
bin=$(cd "${1:?usage: $0 BUILD_BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOURCE_DATE_EPOCH=1700000000
printf 'usb-head-data' > UsbHead.bin
printf 'usb' > UsbBoot.bin
head -c 600 /dev/zero | tr '\0' 'F' > FlashBoot.bin
"$bin/ldrjoin" pack -c -ZT3308 -v 1.2 -1 UsbHead.bin -2 UsbBoot.bin -3 FlashBoot.bin -o loader.bin >/dev/null
mkdir -p pkg/Image
printf 'mtdparts=x:0x2000@0x2000(boot),-@0x4000(rootfs:grow)\n' > pkg/parameter.txt
printf 'boot' > pkg/Image/boot.img
printf 'package-file package-file\nparameter parameter.txt\nboot Image/boot.img\n' > pkg/package-file
"$bin/parcelkit" -pack pkg package.img >/dev/null
"$bin/fwstitch" -ZT3308 loader.bin package.img update.img >/dev/null
mkdir -p "$here/ldrjoin_unpack" "$here/parcelkit_unpack" "$here/fwstitch_unpack"
# The loader fuzzer appends the checksum itself.
head -c -4 loader.bin > "$here/ldrjoin_unpack/loader"
cp package.img "$here/parcelkit_unpack/package"
cp update.img "$here/fwstitch_unpack/update"
