#!/bin/sh
# Configures and builds into a build directory.
#   scripts/build.sh [BUILD_DIR [CMAKE_ARGS...]]
# Configures when the directory has not been configured yet, and again
# whenever CMAKE_ARGS are given, so that an option such as
# -DQD_SANITIZE=ON always reaches an existing directory.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
[ $# -gt 0 ] && shift
if [ $# -gt 0 ] || [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir"
