#!/usr/bin/env bash
# parcelkit -unpack of a package of 4000 small items, against packing the
# same items. Creating 4000 files is most of the unpacking; the run also
# prints that alone (create, write, rename per item) for comparison.
# Target: unpacking at most 3x packing; peak memory under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-5}

w="$BENCH_WORK/unpack-many"
rm -rf "$w"
mkdir -p "$w/src"
python3 - "$w/src" <<'PY'
import os, sys
d = sys.argv[1]
with open(os.path.join(d, "package-file"), "w") as lst:
    for i in range(1, 4001):
        with open(os.path.join(d, "f%d.bin" % i), "wb") as f:
            f.write(os.urandom(i % 4096 + 1))
        lst.write("item%d\tf%d.bin\n" % (i, i))
PY
"$BIN/parcelkit" -pack "$w/src" "$w/pkg.img" >/dev/null
settle

export w
BEFORE_RUN='rm -rf "$w/out" "$w/create"'
best_run unpack "$runs" "$BIN/parcelkit" -unpack "$w/pkg.img" "$w/out"
best_run pack "$runs" "$BIN/parcelkit" -pack "$w/src" "$w/pkg2.img"
best_run create "$runs" python3 -c '
import os, sys
d = sys.argv[1]
os.mkdir(d)
for i in range(4001):
    t = os.path.join(d, ".f%d.tmp" % i)
    fd = os.open(t, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, b"x")
    os.close(fd)
    os.rename(t, os.path.join(d, "f%d.bin" % i))
' "$w/create"
unset BEFORE_RUN
report "parcelkit -unpack 4000 items" unpack pack 3
report "file creation alone" create pack -
echo "unpack / file creation alone: $(ratio "$best_unpack" "$best_create")"
rm -rf "$w"
