#!/usr/bin/env bash
# Builds one preset (default: release) and runs every test of it.
#   scripts/test.sh [release|debug|asan]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
preset=${1:-release}

"$ROOT/scripts/deps.sh"
cd "$ROOT"
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$JOBS"
ctest --preset "$preset" -j"$JOBS"
