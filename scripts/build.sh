#!/bin/sh
# Configures and builds into a build directory.  The configure step runs
# when the directory is new or CMAKE_ARGS are given (so that an option such
# as -DQD_WERROR=ON also reaches an existing build directory).
#   scripts/build.sh [BUILD_DIR [CMAKE_ARGS...]]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
[ $# -gt 0 ] && shift
if [ ! -f "$dir/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir"
