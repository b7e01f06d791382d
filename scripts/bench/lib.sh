# Sourced by the bench suites.
# measure CMD... runs CMD (its output discarded) and prints "<wall seconds> <peak KiB>".
measure() {
  local f
  f=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$f" "$@" >/dev/null 2>&1 || { rm -f "$f"; echo "measure: '$*' failed" >&2; return 1; }
  tail -n 1 "$f"
  rm -f "$f"
}
# ratio A B prints A/B with three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.001; printf "%.3f", a / b }'; }
