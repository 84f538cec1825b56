#!/bin/sh
# Installs what Device Setup needs to build, test, package and run on
# Debian 12: exactly the packages the build, the tests, the demo and CI
# use, nothing that only a developer's desktop happens to have.
# Idempotent: prints nothing and changes nothing when all is there.
set -e
# build-essential, cmake, ninja-build: the build; file: CPack's .deb step
#   looks at each binary with it to compute the package dependencies
# clang, libclang-rt-14-dev: the libFuzzer targets (CI)
# libgtest-dev, libbenchmark-dev: the tests and the benchmarks
# nlohmann-json3-dev: JSON Lines output and the batch file reader
# libsodium-dev: SipHash, the keyed hash of the packet path's duplicate
#   check, which a flood of chosen answers cannot aim at one slot
# libfltk1.3-dev: the window module (left out when missing)
# fonts-liberation: the window's font (Helvetica metrics, see app/gui/gui.cpp)
# libx11-dev, xvfb, xdotool: the window tests drive a private X server
# gettext: xgettext, msgmerge and msgfmt: the catalogs (po/), built with
#   the program, and their check
# locales: the locale sources localedef compiles into the build for the
#   language tests (tests/po/make_locales.sh); no locale is generated on
#   the machine
# fonts-noto-cjk: the window's Japanese and Chinese glyphs (the package
#   recommends it); the language tests draw and measure them
# libfontconfig-dev: the window asks fontconfig for the face of its
#   language (app/gui/gui_windows.cpp)
# iproute2, util-linux: private network namespaces (ip, unshare), and
#   setpriv for the cases that run the tool as an ordinary user
# nftables: the test host whose stateful firewall drops the answers
# libcap2-bin: setcap, for the test of a file capability on the program
#   (the README's way of giving ordinary users the wire receive path)
# python3: the three-network test and the scan benchmark; with
#   ansible-core, openssh-server, openssh-client: the Ansible collection's
#   test runs a playbook over SSH between namespaces; python3-yaml: that
#   test reads the play of the collection's README (ansible-core pulls it
#   in too, but the test imports it itself)
# python3-voluptuous, pycodestyle, pylint, yamllint: the checkers behind
#   ansible-test's sanity tests of the collection (validate-modules, pep8,
#   pylint, yamllint), run offline with these instead of its pip installs
# time: /usr/bin/time, the peak memory of the tool in the flood test and
#   the benchmarks
# lintian: CI checks the Debian packages with it (scripts/lintian-check.sh;
#   dpkg-buildflags and dpkg-parsechangelog come with build-essential)
# tshark: the Wireshark dissector's test runs it on captures made with
#   text2pcap (wireshark-common, a dependency of tshark)
PACKAGES="build-essential cmake ninja-build file clang libclang-rt-14-dev
  libgtest-dev libbenchmark-dev nlohmann-json3-dev libsodium-dev
  libfltk1.3-dev fonts-liberation libx11-dev xvfb xdotool
  gettext locales fonts-noto-cjk libfontconfig-dev iproute2 util-linux
  nftables libcap2-bin
  python3 python3-yaml ansible-core openssh-server openssh-client
  python3-voluptuous pycodestyle pylint yamllint
  time lintian tshark"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing:$missing (run as root to install)" >&2
  exit 1
fi
echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
# wireshark-common asks whether ordinary users may capture (a setuid
# dumpcap); the tests read files and capture nothing, so: no.
echo "wireshark-common wireshark-common/install-setuid boolean false" |
  debconf-set-selections
apt-get update -q >/dev/null || true
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing >/dev/null
