#!/bin/sh
# The collection as the device-setup package installs it: a play of the
# collection's README runs right after the install, with nothing else on
# the machine's collections path (a HOME of its own, no
# ANSIBLE_COLLECTIONS_PATH), on the site host itself (connection local).
#
# The packages are unpacked into a scratch root, and inside a private
# mount and network namespace that root is laid over /usr (an overlay,
# read-only), so that /usr/bin/device-setup and
# /usr/share/ansible/collections are where the package puts them while
# the machine's own /usr stays untouched.  device-sim (from its package)
# plays the README's two devices on the namespace's loopback.
#   package_ansible_test.sh SOURCE_DIR BUILD_DIR
set -u
source=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
readme=$source/ansible/collections/ansible_collections/qd/device_setup/README.md

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
mkdir "$work/root"
for deb in "$work"/debs/device-setup_*.deb "$work"/debs/device-sim_*.deb; do
  dpkg-deb -x "$deb" "$work/root" || exit 1
done

# The README's first two YAML blocks: the site host's variables, then the
# play.  The USB entry needs a node this test does not have.
awk '/^```yaml/ { n++; inside = 1; next } /^```/ { inside = 0; next }
     inside && n == 1 { print > "'"$work"'/host_vars.yml" }
     inside && n == 2 { print > "'"$work"'/play.yml" }' "$readme"
grep -v 'USB:' "$work/host_vars.yml" >"$work/site-a.yml"
mkdir "$work/host_vars" && mv "$work/site-a.yml" "$work/host_vars/site-a.yml"
grep -q 'qd.device_setup.device_setup' "$work/play.yml" ||
  { echo "FAIL: the README's second YAML block is no play of the collection"; exit 1; }
printf '[site_hosts]\nsite-a ansible_connection=local ansible_python_interpreter=%s\n' \
  "$(command -v python3)" >"$work/inventory"
mkdir "$work/home"

unshare --mount --net -- sh -u -c '
  work=$1
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=$work/root/usr:/usr" /usr || exit 1
  ip link set lo up && ip route add default dev lo || exit 1
  /usr/bin/device-sim --ready "$work/ready" --log "$work/sim.log" \
    --device mac=fe:00:00:42:00:01,ip=10.1.0.1 \
    --device mac=fe:00:00:42:00:02,ip=10.1.0.2 >"$work/sim.out" 2>&1 &
  sim=$!
  i=0
  while [ ! -f "$work/ready" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
  [ -f "$work/ready" ] || { cat "$work/sim.out"; kill $sim; exit 1; }
  [ -d /usr/share/ansible/collections/ansible_collections/qd/device_setup ] ||
    echo "FAIL: the package puts no collection in /usr/share/ansible/collections"
  cd "$work" &&
  env -u ANSIBLE_COLLECTIONS_PATH -u ANSIBLE_COLLECTIONS_PATHS HOME="$work/home" \
    ANSIBLE_NOCOLOR=1 ansible-playbook -i inventory play.yml \
    -e vault_device_password=tovu >"$work/play.out" 2>&1
  echo "play status $?" >>"$work/play.out"
  kill $sim
  wait $sim 2>/dev/null
  exit 0' package-ansible "$work" || { echo "FAIL: the namespace could not be made"; exit 1; }

cat "$work/play.out"
failed=0
grep -q '^play status 0$' "$work/play.out" || { echo "FAIL: the play failed"; failed=1; }
grep -Eq 'site-a +: ok=1 +changed=1 .*failed=0' "$work/play.out" ||
  { echo "FAIL: the play did not change the site"; failed=1; }
# both devices got their address from the README's host variables
for ip in 192.168.10.21 192.168.10.22; do
  grep -q "code=1 .*ip=$ip" "$work/sim.log" || { echo "FAIL: no setup with ip=$ip"; failed=1; }
done
[ $failed = 0 ] && echo "the README's play runs from the installed package"
exit $failed
