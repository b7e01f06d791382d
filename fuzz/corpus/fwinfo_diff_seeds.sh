#!/usr/bin/env bash
# Remakes the seeds of fwinfo_diff_fuzz from those of fwinfo_fuzz (run
# fwinfo_seeds.sh first): each a pair of one seed and the same seed with one
# byte changed half-way, in the target's form (the length of the first file
# in two bytes, then both files).  fuzz/corpus/fwinfo_diff_seeds.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/fwinfo_diff"
mkdir -p "$here/fwinfo_diff"
python3 - "$here/fwinfo" "$here/fwinfo_diff" <<'PY'
import os, sys
src, out = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    data = open(os.path.join(src, name), 'rb').read()
    if len(data) > 0xFFFF:
        continue
    changed = bytearray(data)
    if changed:
        changed[len(changed) // 2] ^= 0x5A
    with open(os.path.join(out, name), 'wb') as f:
        f.write(len(data).to_bytes(2, 'little') + data + bytes(changed))
PY
echo "seeds written to $here/fwinfo_diff"
