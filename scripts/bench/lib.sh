# Sourced by the bench suites: wall time and peak memory of one command.
# measure CMD... prints "<seconds> <peak KiB>"
measure() {
  local t0 t1 rss
  t0=$(date +%s.%N)
  rss=$( { /usr/bin/time -f '%M' "$@" >/dev/null 2>/dev/null; } 2>&1 | tail -n 1 ) || true
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) ${rss:-0}"
}
