# Sourced by the other scripts: repository root, default key, job count.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The published test key, used when SCRAMBLER_KEY is unset: the programs then
# say so in their version line and their images do not boot on real chips.
# The family's real key is never part of the source: set SCRAMBLER_KEY in the
# environment before calling any script to build with it.
export SCRAMBLER_KEY=${SCRAMBLER_KEY:-0f1e2d3c4b5a69788796a5b4c3d2e1f0}
# Parallel jobs for builds and tests: JOBS from the environment, else one per
# core. A positive whole number only, so it cannot smuggle options in.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case $JOBS in
  '' | *[!0-9]* | 0*) echo "JOBS must be a positive whole number (got '$JOBS')" >&2; exit 2 ;;
esac
export JOBS
