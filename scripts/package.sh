#!/bin/sh
# Builds the two Debian packages, device-setup and device-sim, into
# BUILD_DIR/packages the way Debian builds its own: in a build folder of
# their own, configured for the prefix /usr (so the window module lands in
# the multiarch library folder the program is then built to look in) and
# with the flags of dpkg-buildflags (hardening); CPack strips the binaries.
#   scripts/package.sh [BUILD_DIR [CMAKE_ARGS...]]    (default: build-deb)
# Ends by listing the packages.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}
[ $# -gt 0 ] && shift

"$root/scripts/build.sh" "$build" -DCMAKE_INSTALL_PREFIX=/usr \
  -DQD_DEB_BUILDFLAGS=ON -DQD_TESTS=OFF -DQD_BENCH=OFF "$@"
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >/dev/null
rm -rf "$build/packages/_CPack_Packages"
ls "$build"/packages/*.deb
