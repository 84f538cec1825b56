#!/bin/sh
# Builds the two Debian packages, installs them with apt-get (which pulls
# in their dependencies) and tries the installed files: inside a private
# network namespace, device-sim (from its package) plays two devices,
# /usr/bin/device-setup queries one of them, and the window, started from
# the desktop entry's command under a private X server, lists both.  Also
# shows the manual page with `man`.
#   scripts/package-check.sh [BUILD_DIR]
# Needs root and installs packages for good: meant for a throwaway machine.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

"$root/scripts/install-deps.sh"
export DEBIAN_FRONTEND=noninteractive
# man itself is not a dependency of anything here; the check reads the page.
dpkg-query -W -f='${Status}' man-db 2>/dev/null | grep -q "ok installed" ||
  apt-get install -y -q --no-install-recommends man-db >/dev/null

"$root/scripts/build.sh" "$build" -DQD_TESTS=OFF -DQD_BENCH=OFF
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >/dev/null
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

exec "$root/scripts/netns-run" sh -eu -c '
  work=$(mktemp -d)
  /usr/bin/device-sim --ready "$work/ready" \
    --device mac=02:00:00:45:00:01,bn=KX-8,ip=10.1.0.1 \
    --device mac=02:00:00:47:00:02,ip=10.1.0.2 >"$work/sim.out" 2>&1 &
  sim=$!
  xvfb=""
  app=""
  trap "kill \$app \$xvfb $sim 2>/dev/null; rm -rf \"$work\"" EXIT
  i=0
  while [ ! -f "$work/ready" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
  [ -f "$work/ready" ] || { cat "$work/sim.out" >&2; exit 1; }

  echo "== device-setup --mac 02:00:00:45:00:01 --login root --pw secret"
  /usr/bin/device-setup --mac 02:00:00:45:00:01 --login root --pw secret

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
  grep -q "02:00:00:45:00:01" "$work/trace" && grep -q "02:00:00:47:00:02" "$work/trace"
  echo "== package check passed"
'
