#!/bin/sh
# `cmake --install`: each component puts its files where a Debian system
# looks for them, and the installed program finds its window module in the
# package's library folder.  Runs the installed program (without a
# display), so it runs inside a private network namespace.
#   install_test.sh BUILD_DIR
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for component in setup sim; do
  cmake --install "$build" --prefix "$work/$component" --component "$component" \
    >/dev/null || fail "cmake --install --component $component"
done
gui=0
[ -f "$build/bin/device-setup-gui.so" ] && gui=1

# component  path under the prefix (a pattern)                 needs the window
while read -r component path window; do
  [ "$window" = 1 ] && [ "$gui" = 0 ] && continue
  # shellcheck disable=SC2086 # the path may hold a pattern
  set -- "$work/$component/"$path
  [ -f "$1" ] || fail "$component: no $path"
  case $path in
  *.gz) gzip -t "$1" || fail "$component: $path is no gzip file" ;;
  esac
done <<'TABLE'
setup bin/device-setup                                 0
setup lib/device-setup/device-setup-gui.so             1
setup lib/*/wireshark/plugins/device-setup.lua         0
setup share/man/man1/device-setup.1.gz                 0
setup sbin/device-setup-wire                           0
setup share/man/man8/device-setup-wire.8.gz            0
setup share/bash-completion/completions/device-setup   0
setup share/applications/device-setup.desktop          1
setup share/icons/hicolor/scalable/apps/device-setup.svg 1
setup share/doc/device-setup/copyright                 0
setup share/doc/device-setup/changelog.Debian.gz       0
setup share/doc/device-setup/scripting.md              0
setup share/doc/device-setup/ansible-collection.md     0
setup share/lintian/overrides/device-setup             0
setup share/locale/de/LC_MESSAGES/device-setup.mo      0
setup share/locale/es/LC_MESSAGES/device-setup.mo      0
setup share/locale/fr/LC_MESSAGES/device-setup.mo      0
setup share/locale/ja/LC_MESSAGES/device-setup.mo      0
setup share/locale/zh_CN/LC_MESSAGES/device-setup.mo   0
sim   bin/device-sim                                   0
sim   share/man/man1/device-sim.1.gz                   0
sim   share/doc/device-sim/device-sim.md               0
sim   share/doc/device-sim/copyright                   0
sim   share/doc/device-sim/changelog.Debian.gz         0
sim   share/lintian/overrides/device-sim               0
TABLE
# Each component only its own: the simulator and the test helpers stay
# out of the program's package and the other way round.
[ -e "$work/setup/bin/device-sim" ] && fail "setup installs device-sim"
[ -e "$work/sim/bin/device-setup" ] && fail "sim installs device-setup"
extra=$(cd "$work" && find setup sim -type f | grep -v -e '^setup/bin/device-setup$' \
  -e '^setup/lib/device-setup/device-setup-gui.so$' -e '^setup/share/' \
  -e '^setup/sbin/device-setup-wire$' \
  -e '^setup/lib/[^/]*/wireshark/plugins/device-setup.lua$' \
  -e '^sim/bin/device-sim$' -e '^sim/share/doc/device-sim/' \
  -e '^sim/share/man/man1/device-sim.1.gz$' -e '^sim/share/lintian/overrides/device-sim$')
[ -z "$extra" ] || fail "unexpected files: $extra"

# Installed, the program finds its catalogs in share/locale beside its
# bin/, wherever the tree was installed (LANGUAGE: no locale needed).
err=$(LANG=C.UTF-8 LANGUAGE=de LC_ALL= LC_MESSAGES= \
  "$work/setup/bin/device-setup" --login x 2>&1 >/dev/null)
[ "$err" = "Kein Ziel angegeben." ] || fail "installed program in German: $err"

if [ "$gui" = 1 ]; then
  # The desktop entry starts the installed program and names its icon.
  entry=$work/setup/share/applications/device-setup.desktop
  grep -qx 'Type=Application' "$entry" || fail "desktop entry: no Type=Application"
  grep -q '^Name=.' "$entry" || fail "desktop entry: no Name"
  exec_prog=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -x "$work/setup/bin/$exec_prog" ] || fail "desktop entry: Exec=$exec_prog is not installed"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$work/setup/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "desktop entry: Icon=$icon is not installed"

  # Installed, the program loads the module from lib/device-setup/: the
  # toolkit itself then reports the missing display.  Without the module
  # the program says so, naming the place beside itself.
  err=$(env -u DISPLAY "$work/setup/bin/device-setup" 2>&1 >/dev/null)
  case $err in
  *"Can't open display"*) ;;
  *) fail "installed program did not load its module: $err" ;;
  esac
  rm "$work/setup/lib/device-setup/device-setup-gui.so"
  err=$(env -u DISPLAY "$work/setup/bin/device-setup" 2>&1 >/dev/null)
  case $err in
  "Cannot start the graphical mode: $work/setup/bin/device-setup-gui.so"*) ;;
  *) fail "without its module: $err" ;;
  esac
fi
[ $failed = 0 ] && echo "install layout ok"
exit $failed
