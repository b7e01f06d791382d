#!/usr/bin/env bash
# The first command to run: installs the build dependencies, builds the
# programs of the release preset and runs the demo pipeline on sample
# firmware that it makes itself, in demo-out/ (see scripts/demo_pipeline.sh).
# scripts/test.sh builds and runs everything else.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/deps.sh"
cd "$ROOT"
cmake --preset release
# Only the programs: the demo needs nothing else, and this keeps the first
# run short.
known=$(cmake --build --preset release --target help | sed -n -e 's/^\.\.\. \([^ ]*\).*/\1/p' -e 's/^\([^ :]*\): .*/\1/p')
targets=()
for p in vellum ingot lectern Bindery eccforge ldrjoin parcelkit fwstitch; do
  if grep -qx -- "$p" <<<"$known"; then targets+=("$p"); fi
done
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build --preset release -j"$JOBS" --target "${targets[@]}"
fi

exec "$ROOT/scripts/demo_pipeline.sh" "$ROOT/build/release/bin" "$ROOT/demo-out"
