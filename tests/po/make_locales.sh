#!/bin/sh
# make_locales.sh DIR NAME... : compiles each NAME.UTF-8 locale into DIR
# (localedef -i NAME -f UTF-8 DIR/NAME.UTF-8), skipping those already
# there; the tests then run with LOCPATH=DIR.  C.UTF-8 is copied beside
# them, since a LOCPATH hides the machine's locales.
set -eu
dir=$1
shift
mkdir -p "$dir"
for name in "$@"; do
  [ -f "$dir/$name.UTF-8/LC_CTYPE" ] && continue
  # localedef warns about the sources' own style (exit 1 with a built
  # locale); only a missing result is a failure.
  localedef -i "$name" -f UTF-8 "$dir/$name.UTF-8" 2>/dev/null || true
  [ -f "$dir/$name.UTF-8/LC_CTYPE" ] || { echo "cannot make $name.UTF-8" >&2; exit 1; }
done
if [ ! -e "$dir/C.UTF-8" ] && [ -d /usr/lib/locale/C.utf8 ]; then
  cp -r /usr/lib/locale/C.utf8 "$dir/C.UTF-8"
fi
