#!/bin/sh
# The Debian packages CPack makes from this build, read with `dpkg -c`:
# each document a manual page sends its reader to under /usr/share/doc is
# in the package that installs that page, and the program's package holds
# the script contract and the Ansible collection's guide, the message
# catalogs where Debian keeps them, and the collection itself where
# Ansible finds collections by default.  Builds the
# packages into a scratch folder; sends nothing.
#   package_contents_test.sh SOURCE_DIR BUILD_DIR
set -u
source=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
for package in device-setup device-sim; do
  set -- "$work"/${package}_*.deb
  [ -f "$1" ] || { fail "no $package package"; continue; }
  dpkg -c "$1" | awk '{ print $NF }' | sed 's|^\./|/|' >"$work/$package.list"
done

# package  path
while read -r package path; do
  grep -qx "$path" "$work/$package.list" || fail "$package does not hold $path"
done <<'TABLE'
device-setup /usr/share/doc/device-setup/scripting.md
device-setup /usr/share/doc/device-setup/ansible-collection.md
device-setup /usr/share/man/man1/device-setup.1.gz
device-setup /usr/share/locale/de/LC_MESSAGES/device-setup.mo
device-setup /usr/share/locale/es/LC_MESSAGES/device-setup.mo
device-setup /usr/share/locale/fr/LC_MESSAGES/device-setup.mo
device-setup /usr/share/locale/ja/LC_MESSAGES/device-setup.mo
device-setup /usr/share/locale/zh_CN/LC_MESSAGES/device-setup.mo
device-setup /usr/share/ansible/collections/ansible_collections/qd/device_setup/plugins/modules/device_setup.py
device-setup /usr/share/ansible/collections/ansible_collections/qd/device_setup/plugins/modules/device_scan_info.py
device-setup /usr/share/ansible/collections/ansible_collections/qd/device_setup/meta/runtime.yml
device-setup /usr/share/ansible/collections/ansible_collections/qd/device_setup/galaxy.yml
device-sim   /usr/share/doc/device-sim/device-sim.md
device-sim   /usr/share/man/man1/device-sim.1.gz
TABLE

# What loads the completion it installs, and what runs the collection it
# carries, are named in its control fields.
set -- "$work"/device-setup_*.deb
recommends=$(dpkg-deb -f "$1" Recommends)
suggests=$(dpkg-deb -f "$1" Suggests)
case ", $recommends," in *", bash-completion,"*) ;; *)
  fail "device-setup does not recommend bash-completion ($recommends)" ;; esac
case "$suggests" in *ansible-core*) ;; *)
  fail "device-setup does not suggest ansible-core ($suggests)" ;; esac

# Every document a manual page names is where it says.
for page in device-setup:device-setup.1 device-sim:tools/device-sim.1; do
  package=${page%%:*}
  named=$(grep -o '/usr/share/doc/[A-Za-z0-9_./-]*[A-Za-z0-9]' "$source/${page#*:}" | sort -u)
  [ -n "$named" ] || fail "${page#*:} names no document"
  for path in $named; do
    grep -qx "$path" "$work/$package.list" ||
      fail "${page#*:} names $path, which $package does not install"
  done
done
[ $failed = 0 ] && echo "package contents ok"
exit $failed
