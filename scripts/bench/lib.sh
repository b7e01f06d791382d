# Sourced by the bench suites.
# measure CMD... runs CMD (its output discarded) and prints "<wall seconds> <peak KiB>".
measure() {
  local f
  f=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$f" "$@" >/dev/null 2>&1 || { rm -f "$f"; echo "measure: '$*' failed" >&2; return 1; }
  tail -n 1 "$f"
  rm -f "$f"
}
# settle: the suite's own fixtures written back to the disk, so that their
# writeback does not fall into a measured run (the writing programs sync
# their outputs; their peers do not write at all).
settle() { sync; }
# ratio A B prints A/B with three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.001; printf "%.3f", a / b }'; }
# measure_io CMD... as measure, with a third field: the bytes the run wrote
# to storage (the kernel's count of 512-byte output blocks, children included).
# The wall time is taken to the tenth of a millisecond around the run
# (time's own figure has hundredths).
measure_io() {
  local f t0 t1
  f=$(mktemp)
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%e %M %O' -o "$f" "$@" >/dev/null 2>&1 || { rm -f "$f"; echo "measure: '$*' failed" >&2; return 1; }
  t1=$EPOCHREALTIME
  tail -n 1 "$f" | awk -v t0="$t0" -v t1="$t1" '{ printf "%.4f %s %.0f\n", t1 - t0, $2, $3 * 512 }'
  rm -f "$f"
}
# best_run NAME N CMD...: the best wall time of N runs of CMD into best_NAME,
# with that run's peak KiB in peak_NAME and bytes written in wrote_NAME. Set
# BEFORE_RUN to a command to run (unmeasured) before every run.
best_run() {
  local name=$1 n=$2 t m o i b=""
  shift 2
  for ((i = 0; i < n; i++)); do
    [ -z "${BEFORE_RUN:-}" ] || eval "$BEFORE_RUN"
    read -r t m o < <(measure_io "$@")
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN{exit !(a<b)}'; then
      b=$t
      printf -v "peak_$name" %s "$m"
      printf -v "wrote_$name" %s "$o"
    fi
  done
  printf -v "best_$name" %s "$b"
}
# pair_run NAME PEER PAIRS 'CMD' 'PEER_CMD': the two commands measured in
# turn, CMD then PEER_CMD, PAIRS times (at least five), so that a drift of a
# shared machine falls on both sides alike. BEFORE_RUN (a command, not
# measured) runs before every run. Sets best_X and med_X (best and median
# wall time of each side), peak_X and wrote_X (of X's fastest run), and
# pairs_NAME_PEER, the ratio NAME/PEER of each pair, for report.
pair_run() {
  local name=$1 peer=$2 n=$3 cmd=$4 peer_cmd=$5 i ratios="" ta=() tb=()
  ((n >= 5)) || n=5
  for ((i = 0; i < n; i++)); do
    pair_side "$name" "$cmd" ta
    pair_side "$peer" "$peer_cmd" tb
    ratios+="$(ratio "${ta[i]}" "${tb[i]}") "
  done
  printf -v "med_$name" %s "$(median "${ta[@]}")"
  printf -v "med_$peer" %s "$(median "${tb[@]}")"
  printf -v "pairs_${name}_$peer" %s "$ratios"
}
# pair_side NAME CMD TIMES: one measured run of CMD for pair_run, its time
# appended to the array TIMES; best_NAME, peak_NAME, wrote_NAME follow the
# fastest run.
pair_side() {
  local name=$1 cmd=$2 t m o
  local -n times=$3
  [ -z "${BEFORE_RUN:-}" ] || eval "$BEFORE_RUN"
  read -r t m o < <(eval "measure_io $cmd")
  times+=("$t")
  if [ ${#times[@]} -eq 1 ] || awk -v a="$t" -v b="$(eval echo "\$best_$name")" 'BEGIN{exit !(a<b)}'; then
    printf -v "best_$name" %s "$t"
    printf -v "peak_$name" %s "$m"
    printf -v "wrote_$name" %s "$o"
  fi
}
# median NUMBER... prints the median (the mean of the middle two for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# mib BYTES prints BYTES in MiB with one decimal.
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
# report LABEL NAME PEER TARGET: one line with both times, the ratio to the
# peer and its target, NAME's peak memory and bytes written.
# After pair_run the ratios are those of the pairs: the best and the median.
report() {
  local label=$1 name=$2 peer=$3 target=$4 t p pairs
  eval "t=\$best_$name p=\$best_$peer pairs=\${pairs_${name}_$peer:-}"
  if [ -n "$pairs" ]; then
    # shellcheck disable=SC2086
    printf '%-28s %6ss vs %6ss (medians %ss vs %ss)  pair ratios best %s median %s (target <= %s)  peak %s KiB  wrote %s\n' \
      "$label" "$t" "$p" "$(eval echo "\$med_$name")" "$(eval echo "\$med_$peer")" \
      "$(printf '%s\n' $pairs | sort -g | head -n 1)" "$(median $pairs)" "$target" \
      "$(eval echo "\$peak_$name")" "$(mib "$(eval echo "\$wrote_$name")")"
    return
  fi
  printf '%-28s %6ss vs %6ss  ratio %s (target <= %s)  peak %s KiB  wrote %s\n' "$label" "$t" "$p" \
    "$(ratio "$t" "$p")" "$target" "$(eval echo "\$peak_$name")" "$(mib "$(eval echo "\$wrote_$name")")"
}
# bindery_job DIR FILE PARTSIZE: DDR and loader images in DIR and a Bindery
# description DIR/pack.ini with one user part (FILE, relative to DIR) of
# PARTSIZE sectors at sector 0x4000.
bindery_job() {
  head -c 3000 /dev/urandom >"$1/ddr.bin"
  head -c 200000 /dev/urandom >"$1/loader.bin"
  cat >"$1/pack.ini" <<INI
[System]
FwVersion=1.0.0
[IDBlock]
PartOffset=0x40
PartSize=0x2000
Flag=0
DDR_Bin=ddr.bin
Loader_Bin=loader.bin
[UserPart1]
Name=rootfs
Type=0x80000000
Flag=0
PartOffset=0x4000
PartSize=$3
File=$2
INI
}
