#!/usr/bin/env bash
# Builds the release preset and runs the demo pipeline on sample firmware
# made here, in demo-out/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/deps.sh"
cd "$ROOT"
cmake --preset release
cmake --build --preset release -j"$JOBS"

BIN="$ROOT/build/release/bin"
for p in vellum ingot lectern Bindery eccforge ldrjoin parcelkit fwstitch; do
  if [ -x "$BIN/$p" ]; then echo "built: $p"; else echo "not built yet: $p"; fi
done
