#!/bin/sh
# The quickest look at Device Setup: installs what is missing, builds
# device-setup and device-sim, then, inside a private network namespace,
# starts three simulated devices behind a veth pair (the workstation's
# card eth0, the devices in a namespace of their own on the other end) and
# runs device-setup against them: a
# scan (text, then JSON for scripts), a query, a setup that reads its
# values back (--verify), and a batch of two devices from a CSV file with
# its table.  About 15 seconds, most of it the scans' quiet periods.
#   scripts/demo.sh [BUILD_DIR]
# Needs root (packages, network namespace).  Nothing leaves the namespace.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
# The demo changes into its scratch folder: the programs by absolute path.
case $build in /*) ;; *) build=$PWD/$build ;; esac

"$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target device-setup device-sim >/dev/null

exec "$root/scripts/netns-run" sh -c '
  set -e
  bin=$1
  work=$(mktemp -d)
  # The devices sit behind a cable of their own: a veth pair into a
  # second namespace, as a workstation card and a site network.  So the
  # scan, the address check before a static address and every request run
  # over a card as they do on a user'"'"'s first day, not over loopback.
  ip route del default dev lo 2>/dev/null || true
  unshare --net -- sh -c "
    while ! ip link show site0 >/dev/null 2>&1; do sleep 0.02; done
    ip link set lo up
    ip addr add 10.1.0.250/16 dev site0
    ip link set site0 up
    exec \"\$0\" --ready \"\$1/ready\" \
      --device mac=fe:00:00:45:00:01,bn=KX-8,supw=7352kz,ip=10.1.0.1 \
      --device mac=fe:00:00:42:00:02,ip=10.1.0.2 \
      --device mac=fe:00:00:42:00:03,ip=10.1.0.3" \
    "$bin/device-sim" "$work" >"$work/sim.out" 2>&1 &
  sim=$!
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf \"$work\"" EXIT
  # The site'"'"'s end goes into the devices'"'"' namespace once it exists.
  own=$(readlink /proc/self/ns/net)
  i=0
  while [ "$(readlink /proc/$sim/ns/net)" = "$own" ]; do
    i=$((i+1)); [ $i -lt 500 ] || { echo "no namespace for the devices" >&2; exit 1; }
    sleep 0.02
  done
  i=0
  until ip link add eth0 type veth peer name site0 netns $sim 2>/dev/null; do
    i=$((i+1)); [ $i -lt 500 ] || { echo "no veth pair" >&2; exit 1; }
    sleep 0.02
  done
  ip addr add 10.1.0.100/16 dev eth0
  ip link set eth0 up
  i=0
  while [ ! -f "$work/ready" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
  [ -f "$work/ready" ] || { cat "$work/sim.out" >&2; exit 1; }
  echo "Three simulated devices as delivered, at the other end of the card" \
       "eth0 (10.1.0.100/16): fe:00:00:45:00:01, a KX-8 (super user login" \
       "super, password 7352kz), and fe:00:00:42:00:02 and fe:00:00:42:00:03," \
       "Kestrels (super, tovu); the device information window lists these" \
       "families by their MAC addresses. They share one simulator, whose" \
       "address 10.1.0.250 their answers come from."

  run() {
    echo
    echo "\$ device-setup $*"
    "$bin/device-setup" "$@" 2>&1 || echo "(exit status $?)"
  }
  # Which devices answer, for people and for scripts.
  run --scan
  run --scan --json
  # One device: its settings, then new ones, read back to be sure.
  run --mac fe:00:00:45:00:01 --login super --pw 7352kz
  run --mac fe:00:00:45:00:01 --login super --pw 7352kz \
      --ipacp none --ip 192.168.10.20 --netmask 255.255.255.0 \
      --gateway 192.168.10.1 --verify
  # Many devices: the wanted settings in a file, one row each.
  cat >"$work/site.csv" <<CSV
mac,ipacp,ip,netmask,gateway
fe:00:00:42:00:02,none,192.168.10.21,255.255.255.0,192.168.10.1
fe:00:00:42:00:03,none,192.168.10.22,255.255.255.0,192.168.10.1
CSV
  chmod 600 "$work/site.csv"
  echo
  echo "\$ cat site.csv"
  cat "$work/site.csv"
  cd "$work"
  run --batch site.csv --login super --pw tovu
' demo "$build/bin"
