#!/bin/sh
# One query, end to end: the wall time of `device-setup --mac ...` (start-up,
# library set-up, one broadcast, the answer, four lines, clean-up) against
# device-sim, next to tools/min_client doing the same exchange with nothing
# but the C library.  Both run in the same private network namespace in
# the same run, in alternating blocks; the last column is device-setup's
# time as a multiple of the minimal client's.
#
#   bench/query_bench.sh [BUILD_DIR] [RUNS]
#
# RUNS (default 200) queries of each program.  The namespace is made with
# scripts/netns-run: the broadcasts never leave loopback.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-200}
bin=$build/bin
for program in device-setup device-sim min_client; do
  if [ ! -x "$bin/$program" ]; then
    echo "$bin/$program missing: build it first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/scripts/netns-run" sh -c '
  set -e
  bin=$1 runs=$2 work=$3
  mac=fe:00:00:45:00:07
  # The addressed device among a few others that see every broadcast.
  "$bin/device-sim" --device "mac=$mac" --count 8 --ready "$work/ready" \
    >"$work/sim.out" 2>&1 &
  sim=$!
  trap "kill $sim 2>/dev/null || true" EXIT
  i=0
  while [ ! -f "$work/ready" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done

  now() { date +%s%N; }
  # Runs one program n times; prints the nanoseconds of the n runs.  A run
  # without its four lines fails the benchmark (checked after the clock).
  block() {
    n=$1; shift
    : >"$work/out"
    t0=$(now)
    k=0
    while [ $k -lt "$n" ]; do
      "$@" >>"$work/out" 2>&1
      k=$((k+1))
    done
    t1=$(now)
    if [ "$(grep -c "^Gateway: " "$work/out")" != "$n" ]; then
      cat "$work/out" >&2
      exit 1
    fi
    echo $(( t1 - t0 ))
  }

  tool="$bin/device-setup --mac $mac --login super --pw tovu"
  base="$bin/min_client $mac super tovu"
  # Warm the caches once, then alternate blocks of 10 so that any drift of
  # the machine hits both programs alike.
  block 5 $tool >/dev/null
  block 5 $base >/dev/null
  done_runs=0
  while [ $done_runs -lt "$runs" ]; do
    echo "tool $(block 10 $tool)"
    echo "base $(block 10 $base)"
    done_runs=$((done_runs+10))
  done >"$work/blocks"
' bench "$bin" "$runs" "$work"

# Per program: mean and median of the per-query times of the blocks.
awk '
  { t[$1, ++n[$1]] = $2 / 10 / 1e6 }
  function median(p,    i, j, k, tmp, a) {
    for (i = 1; i <= n[p]; i++) a[i] = t[p, i]
    for (i = 2; i <= n[p]; i++)
      for (j = i; j > 1 && a[j - 1] > a[j]; j--) { tmp = a[j]; a[j] = a[j - 1]; a[j - 1] = tmp }
    k = int((n[p] + 1) / 2)
    return n[p] % 2 ? a[k] : (a[k] + a[k + 1]) / 2
  }
  function mean(p,    i, s) { for (i = 1; i <= n[p]; i++) s += t[p, i]; return s / n[p] }
  END {
    printf "%-14s %8s %12s %12s %10s\n", "program", "queries", "mean_ms", "median_ms", "x_min_client"
    bm = median("base")
    printf "%-14s %8d %12.3f %12.3f %10.2f\n", "min_client", n["base"] * 10, mean("base"), bm, 1
    printf "%-14s %8d %12.3f %12.3f %10.2f\n", "device-setup", n["tool"] * 10, mean("tool"), median("tool"), median("tool") / bm
  }' "$work/blocks"
