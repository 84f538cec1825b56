#!/bin/sh
# Configures (once) and builds into a build directory.
#   scripts/build.sh [BUILD_DIR [CMAKE_ARGS...]]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
[ $# -gt 0 ] && shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir"
