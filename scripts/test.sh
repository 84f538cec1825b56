#!/bin/sh
# Builds and runs every test (unit, end-to-end, window) with CTest.
#   scripts/test.sh [BUILD_DIR [CMAKE_ARGS...]]
# Network tests run in private network namespaces and need root.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
[ $# -gt 0 ] && shift
"$root/scripts/build.sh" "$dir" "$@"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
