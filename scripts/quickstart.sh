#!/usr/bin/env bash
# The first command to run: installs the build dependencies, builds the
# release preset and runs the demo pipeline on sample firmware that it makes
# itself, in demo-out/ (see scripts/demo_pipeline.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/deps.sh"
cd "$ROOT"
cmake --preset release
cmake --build --preset release -j"$JOBS"

exec "$ROOT/scripts/demo_pipeline.sh" "$ROOT/build/release/bin" "$ROOT/demo-out"
