#!/usr/bin/env bash
# The first command to run: installs the build dependencies, builds the
# programs of the release preset and runs the demo pipeline on sample
# firmware that it makes itself, in demo-out/ (see scripts/demo_pipeline.sh).
# scripts/test.sh builds and runs everything else.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The nine programs of the tool set (FWTOOLS_PROGRAMS of the install rules).
PROGRAMS=(vellum ingot lectern Bindery eccforge ldrjoin parcelkit fwstitch fwinfo)

"$ROOT/scripts/deps.sh"
cd "$ROOT"
cmake --preset release
# Only the programs: the demo needs nothing else, and this keeps the first
# run short.
cmake --build --preset release -j"$JOBS" --target "${PROGRAMS[@]}"

# The first run shows the whole tool set: a step skipped for a missing
# program fails it.
export DEMO_REQUIRE_ALL=1
exec "$ROOT/scripts/demo_pipeline.sh" "$ROOT/build/release/bin" "$ROOT/demo-out"
