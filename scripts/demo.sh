#!/bin/sh
# The quickest look at Device Setup: installs what is missing, builds
# device-setup and device-sim, then, inside a private network namespace,
# starts two simulated devices and runs device-setup against one of them:
# a query, a setup, and a query that shows the change.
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
    --device mac=02:00:00:47:00:02,ip=10.1.0.2 >"$work/sim.out" 2>&1 &
  sim=$!
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf \"$work\"" EXIT
  i=0
  while [ ! -f "$work/ready" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
  [ -f "$work/ready" ] || { cat "$work/sim.out" >&2; exit 1; }
  echo "Two simulated devices as delivered: 02:00:00:45:00:01, a KX-8" \
       "(super user login super, password 7352kz), and 02:00:00:47:00:02," \
       "a Kestrel (super, tovu)."

  run() {
    echo
    echo "\$ device-setup $*"
    "$bin/device-setup" "$@" 2>&1
  }
  run --mac 02:00:00:45:00:01 --login super --pw 7352kz
  run --mac 02:00:00:45:00:01 --login super --pw 7352kz \
      --ipacp none --ip 192.168.10.20 --netmask 255.255.255.0 \
      --gateway 192.168.10.1
  run --mac 02:00:00:45:00:01 --login super --pw 7352kz
' demo "$build/bin"
