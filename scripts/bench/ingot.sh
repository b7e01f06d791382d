#!/usr/bin/env bash
# ingot on two 1 GiB inputs, each against a system tool doing the same byte
# work in the same run:
#  - an Android sparse image (half data, half holes) expanded into an eMMC
#    image with -f image, against simg2img on the same input (target <= 1.2);
#  - an eMMC image from an update image holding a 1 GiB raw partition,
#    against cat of the same bytes (target <= 1.3).
# Peak memory of both ingot runs: target under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/ingot"
rm -rf "$w"
mkdir -p "$w/out" "$w/peer" "$w/pkg/Image"

# 1 GiB: 64 MiB of data, then 64 MiB of zeros, eight times.
for _ in 1 2 3 4 5 6 7 8; do
  head -c 67108864 /dev/urandom
  head -c 67108864 /dev/zero
done >"$w/raw.img"
img2simg "$w/raw.img" "$w/sparse.img"

# An update image: a loader, a parameter and one 1 GiB raw partition.
head -c 3000 /dev/urandom >"$w/FlashData.bin"
head -c 200000 /dev/urandom >"$w/FlashBoot.bin"
printf 'usb' >"$w/UsbHead.bin"
"$BIN/ldrjoin" pack -c -ZT3308 -v 1.0 -1 "$w/UsbHead.bin" -3 "$w/FlashData.bin" -3 "$w/FlashBoot.bin" \
  -o "$w/pkg/loader.bin" >/dev/null
printf 'CMDLINE: mtdparts=x:0x00200000@0x00004000(rootfs),-@0x00204000(userdata:grow)\n' >"$w/pkg/parameter.txt"
head -c 1073741824 /dev/urandom >"$w/pkg/Image/rootfs.img"
printf 'package-file package-file\nbootloader loader.bin\nparameter parameter.txt\nrootfs Image/rootfs.img\n' \
  >"$w/pkg/package-file"
"$BIN/parcelkit" -pack "$w/pkg" "$w/package.img" >/dev/null
"$BIN/fwstitch" -ZT3308 "$w/pkg/loader.bin" "$w/package.img" "$w/update.img" >/dev/null
rm -f "$w/package.img"
settle

sparse_ingot() { "$BIN/ingot" -i "$w/sparse.img" -o "$w/out" -t emmc -f image; }
sparse_peer() { simg2img "$w/sparse.img" "$w/peer/out.img"; }
update_ingot() { "$BIN/ingot" -i "$w/update.img" -o "$w/out" -t emmc; }
update_peer() { cat "$w/pkg/Image/rootfs.img" >"$w/peer/out.img"; }
export -f sparse_ingot sparse_peer update_ingot update_peer
export w BIN

# best of three, after one warm-up of each so all start from the same page cache
best() {  # best <ingot fn> <peer fn> -> "t_ingot peak_ingot t_peer"
  local bi="" pi="" bp="" ti mi tp mp
  bash -c "$1" >/dev/null
  bash -c "$2" >/dev/null
  for _ in 1 2 3; do
    read -r ti mi < <(measure bash -c "$1")
    rm -f "$w/out/out_image.bin"
    read -r tp mp < <(measure bash -c "$2")
    rm -f "$w/peer/out.img"
    if [ -z "$bi" ] || awk -v a="$ti" -v b="$bi" 'BEGIN{exit !(a<b)}'; then bi=$ti; pi=$mi; fi
    if [ -z "$bp" ] || awk -v a="$tp" -v b="$bp" 'BEGIN{exit !(a<b)}'; then bp=$tp; fi
  done
  echo "$bi $pi $bp"
}

read -r ts ms ps < <(best sparse_ingot sparse_peer)
echo "ingot -f image, 1 GiB sparse: ${ts}s (peak ${ms} KiB)"
echo "simg2img:                     ${ps}s"
echo "ratio ingot / simg2img: $(ratio "$ts" "$ps") (target <= 1.2)"

read -r tu mu pu < <(best update_ingot update_peer)
echo "ingot update image, 1 GiB raw partition: ${tu}s (peak ${mu} KiB)"
echo "cat:                                     ${pu}s"
echo "ratio ingot / cat: $(ratio "$tu" "$pu") (target <= 1.3)"
echo "peak memory: $(( (ms > mu ? ms : mu) / 1024 )) MiB (target < 64 MiB)"
rm -rf "$w"
