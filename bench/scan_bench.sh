#!/bin/sh
# A scan that 20000 devices answer at once, RUNS times (default 5), each in
# a private network namespace of its own (scripts/netns-run): the
# broadcasts never leave loopback.  Prints each run's figures (listed,
# kernel drops, ratios against the baselines of the same run), then the
# median of every ratio over the runs and how many runs listed every
# device without a drop.
#
#   bench/scan_bench.sh [BUILD_DIR [RUNS]]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
program=$build/bin/bench_scan
if [ ! -x "$program" ]; then
  echo "$program missing: build it first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

complete=0
run=1
while [ "$run" -le "$runs" ]; do
  "$root/scripts/netns-run" "$program" --benchmark_color=false \
    >"$work/run$run" 2>/dev/null || true
  # "scan_to_list/20000/... listed 20k drops 0": columns Time unit CPU unit
  # Iterations drops listed.
  line=$(grep '^scan_to_list/20000/' "$work/run$run" || true)
  drops=$(echo "$line" | awk '{print $7}')
  listed=$(echo "$line" | awk '{print $8}')
  printf 'run %d: scan of 20000 listed %s, drops %s\n' "$run" "${listed:-?}" "${drops:-?}"
  grep '^ratio' "$work/run$run" | sed 's/^/  /'
  if [ "$listed" = "20k" ] && [ "$drops" = "0" ]; then
    complete=$((complete + 1))
  fi
  run=$((run + 1))
done

echo "runs listing all 20000 devices without a drop: $complete of $runs"
echo "medians over $runs runs:"
cat "$work"/run* | grep '^ratio' |
  awk '{ name = $2 " / " $4; v[name] = v[name] " " $6; goal[name] = $7 " " $8 " " $9 }
       END { for (n in v) print n "|" v[n] "|" goal[n] }' |
  while IFS='|' read -r name values goal; do
    median=$(printf '%s\n' $values | sort -n | awk '{a[NR] = $1} END { print a[int((NR + 1) / 2)] }')
    printf '  %s = %s %s\n' "$name" "$median" "$goal"
  done
