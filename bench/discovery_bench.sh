#!/bin/sh
# Discovery under load: N simulated devices answer one scan at once, for N
# from 10 up to 5000.  For each N: how many the scan listed, how many
# answers the kernel dropped because the socket's receive queue was full,
# and how long the scan took beyond its fixed 3-second quiet period.  The
# baseline is the 10-device scan of the same run: the last column is each
# scan's whole duration as a multiple of the baseline's.
#
#   bench/discovery_bench.sh [BUILD_DIR] [N...]
#
# Every scan runs in a private network namespace of its own
# (scripts/netns-run): the broadcasts never leave loopback.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
counts=${*:-10 100 500 1000 2000 5000}
bin=$build/bin
for program in device-sim bench_discovery; do
  if [ ! -x "$bin/$program" ]; then
    echo "$bin/$program missing: build it first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One scan against n devices; prints "listed beyond_quiet_s drops".
scan() {
  "$root/scripts/netns-run" sh -c '
    bin=$1 n=$2 work=$3
    "$bin/device-sim" --count "$n" --ready "$work/ready" >"$work/sim.out" 2>&1 &
    sim=$!
    i=0
    while [ ! -f "$work/ready" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
    QD_BENCH_DEVICES=$n "$bin/bench_discovery" --benchmark_format=csv \
      2>/dev/null >"$work/result.csv" || true
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    rm -f "$work/ready"
    # Datagrams the kernel dropped because a socket queue was full (this
    # namespace only, so only this scan).
    awk '"'"'$1 == "Udp:" { if (!h) { for (i = 2; i <= NF; i++) c[$i] = i; h = 1 }
                         else print $c["RcvbufErrors"] }'"'"' /proc/net/snmp \
      >"$work/drops"
  ' scan "$bin" "$1" "$work"
  # name,iterations,real_time,cpu_time,time_unit,...,beyond_quiet_s,expected,listed
  awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    /BM_CollectTargets/ {
      printf "%d %.3f ", $col["\"listed\""], $col["\"beyond_quiet_s\""]
    }' "$work/result.csv"
  cat "$work/drops"
}

printf '%8s %8s %8s %13s %15s %11s\n' devices listed lost rcvbuf_drops \
  beyond_quiet_s x_baseline
baseline=
for n in $counts; do
  set -- $(scan "$n")
  listed=${1:-0} beyond=${2:-0} drops=${3:-?}
  [ -z "$baseline" ] && baseline=$beyond
  awk -v n="$n" -v l="$listed" -v b="$beyond" -v base="$baseline" \
      -v d="$drops" 'BEGIN {
    printf "%8d %8d %7.1f%% %13s %15.3f %11.2f\n", n, l, 100 * (n - l) / n, d,
      b, (3 + b) / (3 + base)
  }'
done
