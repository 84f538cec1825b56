#!/bin/sh
# Builds the two Debian packages (scripts/package.sh), installs them with
# apt-get (which pulls in their dependencies) and tries the installed
# files: inside a private network namespace, device-sim (from its package)
# plays two devices, /usr/bin/device-setup queries one of them, and the
# window, started from the desktop entry's command under a private X
# server, lists both.  Also shows the manual pages with `man` and has
# tshark, without being told where, dissect a datagram with the installed
# Wireshark dissector.
#   scripts/package-check.sh [BUILD_DIR]     (default: build-deb)
# Needs root and installs packages for good: meant for a throwaway machine.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}

"$root/scripts/install-deps.sh"
export DEBIAN_FRONTEND=noninteractive
# man itself is not a dependency of anything here; the check reads the page.
dpkg-query -W -f='${Status}' man-db 2>/dev/null | grep -q "ok installed" ||
  apt-get install -y -q --no-install-recommends man-db >/dev/null

"$root/scripts/package.sh" "$build" >/dev/null
echo "== packages"
for deb in "$build"/packages/*.deb; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
apt-get install -y -q "$build"/packages/device-setup_*.deb \
  "$build"/packages/device-sim_*.deb >/dev/null
echo "== installed"
dpkg -L device-setup device-sim | grep -v '/$' | while read -r f; do
  [ -d "$f" ] || echo "$f"
done

echo "== man device-setup"
MANPAGER=cat MANWIDTH=80 man device-setup 2>&1 | head -n 8
echo "== man device-sim"
MANPAGER=cat MANWIDTH=80 man device-sim 2>&1 | head -n 4

echo "== tshark, with the installed dissector"
work=$(mktemp -d)
# A query's first bytes: "QUMO", version 1, the MAC, code 0, seq 1234.
echo "0000 51 55 4d 4f 01 fe 00 00 45 00 01 00 00 00 04 d2 00" >"$work/query.txt"
text2pcap -q -u 25832,25833 "$work/query.txt" "$work/query.pcap" >/dev/null 2>&1 ||
  { echo "text2pcap failed" >&2; exit 1; }
got=$(tshark -r "$work/query.pcap" -T fields -e qdsetup.mac -e qdsetup.request \
  -e qdsetup.seq 2>"$work/tshark.err")
echo "$got"
if [ "$got" != "$(printf 'fe:00:00:45:00:01\t0\t1234')" ] ||
   grep -i "lua" "$work/tshark.err"; then
  echo "tshark did not dissect with the installed dissector" >&2
  exit 1
fi
rm -rf "$work"

exec "$root/scripts/netns-run" sh -eu -c '
  work=$(mktemp -d)
  /usr/bin/device-sim --ready "$work/ready" \
    --device mac=fe:00:00:45:00:01,bn=KX-8,supw=7352kz,ip=10.1.0.1 \
    --device mac=fe:00:00:42:00:02,ip=10.1.0.2 >"$work/sim.out" 2>&1 &
  sim=$!
  xvfb=""
  app=""
  trap "kill \$app \$xvfb $sim 2>/dev/null; rm -rf \"$work\"" EXIT
  i=0
  while [ ! -f "$work/ready" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
  [ -f "$work/ready" ] || { cat "$work/sim.out" >&2; exit 1; }

  echo "== device-setup --mac fe:00:00:45:00:01 --login super --pw 7352kz"
  /usr/bin/device-setup --mac fe:00:00:45:00:01 --login super --pw 7352kz

  echo "== the window, from the desktop entry"
  exec_line=$(sed -n "s/^Exec=//p" /usr/share/applications/device-setup.desktop)
  echo "Exec=$exec_line"
  exec 3>"$work/display"
  Xvfb -displayfd 3 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  i=0
  while [ ! -s "$work/display" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
  exec 3>&-
  DISPLAY=:$(cat "$work/display") QD_GUI_TRACE="$work/trace" \
    sh -c "exec $exec_line" >"$work/app.out" 2>&1 &
  app=$!
  i=0
  while ! grep -q "^choice:" "$work/trace" 2>/dev/null && [ $i -lt 1000 ]; do
    sleep 0.02; i=$((i+1))
  done
  cat "$work/app.out"
  grep "^choice:" "$work/trace" || { echo "the window listed nothing" >&2; exit 1; }
  grep -q "fe:00:00:45:00:01" "$work/trace" && grep -q "fe:00:00:42:00:02" "$work/trace"
  echo "== package check passed"
'
