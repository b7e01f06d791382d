#!/usr/bin/env bash
# parcelkit -unpack of a package of 4000 small items, against tar -xf of an
# archive of the same tree (the same files created and written), the two
# measured in turn. Target: at most 3x; peak memory under 64 MiB.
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
tar -cf "$w/src.tar" -C "$w/src" .
settle

export w BIN
BEFORE_RUN='rm -rf "$w/out" "$w/tar"; mkdir "$w/tar"'
pair_run unpack tar "$runs" '"$BIN/parcelkit" -unpack "$w/pkg.img" "$w/out"' 'tar -xf "$w/src.tar" -C "$w/tar"'
unset BEFORE_RUN
report "parcelkit -unpack 4000 items" unpack tar 3
rm -rf "$w"
