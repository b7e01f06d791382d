#!/usr/bin/env bash
# fwinfo --diff on two update images of about BENCH_DIFF_MIB MiB (default
# 4096) that differ in one partition (one byte in every 4 KiB of 256 MiB of
# the rootfs item), against cmp -l of the same two files, which also reads
# both to the end. The two run in turn, diff then cmp, BENCH_PAIRS times
# (default 5, at least 5); each pair gives a ratio. Targets: the best and the
# median ratio at most 1.3, peak memory under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

w="$BENCH_WORK/diff"
# Both images packed at the same release time.
export SOURCE_DATE_EPOCH=1700000000
mib=${BENCH_DIFF_MIB:-4096}
pairs=${BENCH_PAIRS:-5}
((pairs >= 5)) || pairs=5
rm -rf "$w"
mkdir -p "$w/demo" "$w/pkg"
bash "$ROOT/scripts/demo_pipeline.sh" "$BIN" "$w/demo" >/dev/null 2>&1 || true
[ -e "$w/demo/src/loader_new.bin" ] && [ -d "$w/demo/src/package" ] ||
  { echo "bench: the demo pipeline made no sample firmware" >&2; exit 1; }
cp -r "$w/demo/src/package/." "$w/pkg/"
head -c $((mib << 20)) /dev/urandom >"$w/pkg/Image/rootfs.img"
"$BIN/parcelkit" -pack "$w/pkg" "$w/firmware.img" >/dev/null
"$BIN/fwstitch" -ZT2200 "$w/demo/src/loader_new.bin" "$w/firmware.img" "$w/a.img" >/dev/null
# The same rootfs with one byte changed every 4 KiB over 256 MiB from its middle.
python3 - "$w/pkg/Image/rootfs.img" <<'PY'
import sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(0, 2)
    size = f.tell()
    span = min(256 << 20, size)
    at = (size - span) // 2
    f.seek(at)
    b = bytearray(f.read(span))
    for i in range(0, len(b), 4096):
        b[i] ^= 0xA5
    f.seek(at)
    f.write(b)
PY
"$BIN/parcelkit" -pack "$w/pkg" "$w/firmware.img" >/dev/null
"$BIN/fwstitch" -ZT2200 "$w/demo/src/loader_new.bin" "$w/firmware.img" "$w/b.img" >/dev/null
rm -rf "$w/pkg" "$w/firmware.img" "$w/demo"
settle

# The report is the one expected: the rootfs item, its package, the digest field.
"$BIN/fwinfo" --diff "$w/a.img" "$w/b.img" >"$w/report.txt" || [ $? = 1 ]
grep -q "^    rootfs  changed: 65536 bytes differ" "$w/report.txt" &&
  grep -q "^3 parts changed, 0 added, 0 removed; " "$w/report.txt" ||
  { echo "bench: fwinfo --diff did not report the one changed partition:" >&2; cat "$w/report.txt" >&2; exit 1; }

# timed NAME CMD...: wall seconds and peak KiB of one run into t_NAME and
# m_NAME; CMD must end with status 1 (the files differ).
timed() {
  local name=$1 f s
  shift
  f=$(mktemp)
  s=0
  /usr/bin/time -f '%e %M' -o "$f" "$@" >/dev/null 2>&1 || s=$?
  [ "$s" = 1 ] || { echo "bench: '$*' ended with status $s" >&2; rm -f "$f"; exit 1; }
  read -r "t_$name" "m_$name" < <(tail -n 1 "$f")
  rm -f "$f"
}

cat "$w/a.img" "$w/b.img" >/dev/null
ratios=() peak=0
for ((i = 0; i < pairs; i++)); do
  timed diff "$BIN/fwinfo" --diff "$w/a.img" "$w/b.img"
  timed cmp cmp -l "$w/a.img" "$w/b.img"
  ratios+=("$(ratio "$t_diff" "$t_cmp")")
  ((m_diff > peak)) && peak=$m_diff
  printf 'pair %d: fwinfo --diff %ss, cmp -l %ss, ratio %s\n' $((i + 1)) "$t_diff" "$t_cmp" "${ratios[-1]}"
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
best=$(head -n 1 <<<"$sorted")
median=$(sed -n "$(((pairs + 1) / 2))p" <<<"$sorted")
printf '%-28s best ratio %s, median %s (target <= 1.3)  peak %s KiB (target < 65536)\n' \
  "fwinfo --diff $(mib "$(stat -c %s "$w/a.img")")" "$best" "$median" "$peak"
rm -rf "$w"
