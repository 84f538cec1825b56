#!/bin/sh
# Builds the Debian packages (scripts/package.sh) and checks them with
# lintian, Debian's own package checker: any error or warning fails, and
# so do the hardening tags lintian only reports as information (a binary
# built without Debian's flags).  The overrides the packages carry are in
# cmake/debian/*.lintian-overrides, each with its reason.  Also checks that
# the changelog's first entry is the packages' version.
#   scripts/lintian-check.sh [BUILD_DIR [CMAKE_ARGS...]]   (default: build-deb)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}
[ $# -gt 0 ] && shift

"$root/scripts/package.sh" "$build" "$@"
debs=$(ls "$build"/packages/*.deb)
out=$build/lintian.txt
status=0
# shellcheck disable=SC2086
lintian --display-info --fail-on error,warning $debs >"$out" 2>&1 || status=$?
grep -v '^running with root privileges' "$out" || true
if [ $status != 0 ]; then
  echo "lintian-check: lintian found errors or warnings (status $status)" >&2
  exit 1
fi
if grep -E '^.: [^ ]+: (hardening-no-(relro|fortify-functions|pie)|unstripped-binary-or-object)' \
    "$out" >/dev/null; then
  echo "lintian-check: a binary lacks Debian's build flags or is not stripped" >&2
  exit 1
fi

changelog_version=$(dpkg-parsechangelog -l "$root/cmake/debian/changelog" -S Version)
for deb in $debs; do
  version=$(dpkg-deb -f "$deb" Version)
  if [ "$version" != "$changelog_version" ]; then
    echo "lintian-check: $(basename "$deb") is $version, cmake/debian/changelog's first entry $changelog_version" >&2
    exit 1
  fi
done
echo "lintian-check: $(echo $debs | wc -w) packages clean"
