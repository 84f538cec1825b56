#!/bin/sh
# The quickest look at Device Setup: installs what is missing, builds
# device-setup and device-sim, then, inside a private network namespace,
# starts three simulated devices and runs device-setup against them: a
# scan (text, then JSON for scripts), a query, a setup that reads its
# values back (--verify), and a batch of two devices from a CSV file with
# its table.  About 15 seconds, most of it the scans' quiet periods.
#   scripts/demo.sh [BUILD_DIR]
# Needs root (packages, network namespace).  Nothing leaves the namespace.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

"$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target device-setup device-sim >/dev/null

exec "$root/scripts/netns-run" sh -c '
  set -e
  bin=$1
  work=$(mktemp -d)
  "$bin/device-sim" --ready "$work/ready" \
    --device mac=02:00:00:45:00:01,bn=KX-8,supw=7352kz,ip=10.1.0.1 \
    --device mac=02:00:00:47:00:02,ip=10.1.0.2 \
    --device mac=02:00:00:47:00:03,ip=10.1.0.3 >"$work/sim.out" 2>&1 &
  sim=$!
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf \"$work\"" EXIT
  i=0
  while [ ! -f "$work/ready" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
  [ -f "$work/ready" ] || { cat "$work/sim.out" >&2; exit 1; }
  echo "Three simulated devices as delivered: 02:00:00:45:00:01, a KX-8" \
       "(super user login super, password 7352kz), and 02:00:00:47:00:02" \
       "and 02:00:00:47:00:03, Kestrels (super, tovu)."

  run() {
    echo
    echo "\$ device-setup $*"
    "$bin/device-setup" "$@" 2>&1 || echo "(exit status $?)"
  }
  # Which devices answer, for people and for scripts.
  run --scan
  run --scan --json
  # One device: its settings, then new ones, read back to be sure.
  run --mac 02:00:00:45:00:01 --login super --pw 7352kz
  run --mac 02:00:00:45:00:01 --login super --pw 7352kz \
      --ipacp none --ip 192.168.10.20 --netmask 255.255.255.0 \
      --gateway 192.168.10.1 --verify
  # Many devices: the wanted settings in a file, one row each.
  cat >"$work/site.csv" <<CSV
mac,ipacp,ip,netmask,gateway
02:00:00:47:00:02,none,192.168.10.21,255.255.255.0,192.168.10.1
02:00:00:47:00:03,none,192.168.10.22,255.255.255.0,192.168.10.1
CSV
  chmod 600 "$work/site.csv"
  echo
  echo "\$ cat site.csv"
  cat "$work/site.csv"
  cd "$work"
  run --batch site.csv --login super --pw tovu
' demo "$build/bin"
