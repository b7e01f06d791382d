#!/usr/bin/env bash
# ingot against a tool doing the same byte work, the two measured in turn:
#  - an Android sparse image (1 GiB, half data, half holes) expanded into an
#    eMMC image with -f image, against simg2img on the same input (target <= 1.2);
#  - an eMMC image from an update image holding a 1 GiB raw partition,
#    against cat of the same bytes (target <= 1.3);
#  - an SLC NAND image (-t slc, 2 KiB pages, 64 spare bytes) from an update
#    image holding a raw partition of 64 MiB, 1 GiB and 4 GiB
#    (BENCH_SLC_MIB), against eccforge on the same bytes with the same
#    geometry, with as many more pages as ingot writes for the IDBlock and
#    the parameter (target <= 1.2).
# Peak memory of every ingot run: target under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/ingot"
rm -rf "$w"
mkdir -p "$w/out" "$w/peer" "$w/pkg/Image"
export w BIN
runs=${BENCH_RUNS:-5}

# 1 GiB: 64 MiB of data, then 64 MiB of zeros, eight times.
for _ in 1 2 3 4 5 6 7 8; do
  head -c 67108864 /dev/urandom
  head -c 67108864 /dev/zero
done >"$w/raw.img"
img2simg "$w/raw.img" "$w/sparse.img"
rm -f "$w/raw.img"

head -c 3000 /dev/urandom >"$w/FlashData.bin"
head -c 200000 /dev/urandom >"$w/FlashBoot.bin"
printf 'usb' >"$w/UsbHead.bin"
"$BIN/ldrjoin" pack -c -ZT3308 -v 1.0 -1 "$w/UsbHead.bin" -3 "$w/FlashData.bin" -3 "$w/FlashBoot.bin" \
  -o "$w/pkg/loader.bin" >/dev/null

# update_image MIB: an update image of a loader, a parameter and one raw
# partition of MIB MiB (its bytes also in $w/pkg/Image/rootfs.img).
update_image() {
  local sectors
  sectors=$(printf '0x%08x' $(($1 * 2048)))
  printf 'CMDLINE: mtdparts=x:%s@0x00004000(rootfs),-@0x%08x(userdata:grow)\n' "$sectors" $((0x4000 + $1 * 2048)) \
    >"$w/pkg/parameter.txt"
  head -c $(($1 << 20)) /dev/urandom >"$w/pkg/Image/rootfs.img"
  printf 'package-file package-file\nbootloader loader.bin\nparameter parameter.txt\nrootfs Image/rootfs.img\n' \
    >"$w/pkg/package-file"
  "$BIN/parcelkit" -pack "$w/pkg" "$w/package.img" >/dev/null
  "$BIN/fwstitch" -ZT3308 "$w/pkg/loader.bin" "$w/package.img" "$w/update.img" >/dev/null
  rm -f "$w/package.img"
  settle
}

# pair LABEL TARGET 'INGOT' 'PEER' OUTPUT...: one warm-up of each, then the
# pairs. Before every run the outputs of both go, and their removal is
# written back (settle), so that no run pays for the one before.
pair() {
  local label=$1 target=$2 a=$3 b=$4
  shift 4
  eval "$a" >/dev/null
  eval "$b" >/dev/null
  BEFORE_RUN="rm -rf $* \"\$w/peer/out.img\"; settle"
  pair_run ingot peer "$runs" "$a" "$b"
  unset BEFORE_RUN
  report "$label" ingot peer "$target"
}

pair "ingot -f image, 1 GiB sparse" 1.2 \
  '"$BIN/ingot" -i "$w/sparse.img" -o "$w/out" -t emmc -f image' \
  'simg2img "$w/sparse.img" "$w/peer/out.img"' '"$w/out/out_image.bin"'
rm -f "$w/sparse.img"

update_image 1024
pair "ingot emmc, 1 GiB partition" 1.3 \
  '"$BIN/ingot" -i "$w/update.img" -o "$w/out" -t emmc' \
  'sh -c "cat \"\$0\" >\"\$1\"" "$w/pkg/Image/rootfs.img" "$w/peer/out.img"' '"$w/out/out_image.bin"'

page=2048 spare=64
slc="-t slc -b 128 -p $((page >> 10)) -s $spare"
for mib in ${BENCH_SLC_MIB:-64 1024 4096}; do
  update_image "$mib"
  # ingot also writes the IDBlock and the parameter as pages (4.4 MiB in
  # all, 7% of the work at 64 MiB): the peer encodes as many more pages
  # of 0xFF after the partition, so that both write the same bytes. The
  # partition's own pages come first in both.
  # shellcheck disable=SC2086
  "$BIN/ingot" -i "$w/update.img" -o "$w/out" $slc >/dev/null
  others=$(find "$w/out" -name '*.img' ! -name rootfs.img -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')
  head -c $((others / (page + spare) * page)) /dev/zero | tr '\0' '\377' >>"$w/pkg/Image/rootfs.img"
  rm -f "$w/out/"*.img
  settle
  pair "ingot slc, $(mib $((mib << 20))) partition" 1.2 \
    '"$BIN/ingot" -i "$w/update.img" -o "$w/out" '"$slc" \
    '"$BIN/eccforge" "$w/pkg/Image/rootfs.img" "$w/peer/out.img" '"$page $spare" '"$w/out/"*.img'
  rm -f "$w/out/"*.img "$w/peer/out.img"
  # shellcheck disable=SC2086
  "$BIN/ingot" -i "$w/update.img" -o "$w/out" $slc >/dev/null
  "$BIN/eccforge" "$w/pkg/Image/rootfs.img" "$w/peer/out.img" $page $spare >/dev/null
  # The partition file holds eccforge's pages, then 0xFF to the end of its
  # block: the peer's pages of 0xFF after the partition's data.
  cmp -s -n "$(stat -c %s "$w/out/rootfs.img")" "$w/out/rootfs.img" "$w/peer/out.img" ||
    { echo "ingot slc: the partition differs from eccforge's output" >&2; exit 1; }
  all=$(find "$w/out" -name '*.img' -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')
  [ "$all" -eq "$(stat -c %s "$w/peer/out.img")" ] ||
    { echo "ingot slc: ingot wrote $all bytes, the peer $(stat -c %s "$w/peer/out.img")" >&2; exit 1; }
  rm -f "$w/out/"*.img "$w/peer/out.img"
done
rm -rf "$w"
