#!/bin/sh
# scripts/demo.sh as a newcomer runs it, with this build: its devices sit
# behind a veth pair, so every scan line names the card, the address
# check before the static addresses runs (no "could not be checked"), and
# the query, the verified setup and the batch all succeed.  The demo makes
# its own namespaces; nothing leaves them.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -u
source=$1
build=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$source/scripts/demo.sh" "$build" >"$out" 2>&1
status=$?
cat "$out"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ $status = 0 ] || fail "the demo ended with status $status"
grep -q 'could not be checked' "$out" && fail "the address check did not run"
grep -q '(exit status' "$out" && fail "a command of the demo failed"
scan=$(grep -cE '^fe:00:00:4[0-9a-f]:00:0[123]	eth0	10\.1\.0\.250	' "$out")
[ "$scan" = 3 ] || fail "the scan did not list the three devices on eth0 ($scan)"
grep -q '^Verified: the device reports the values sent\.$' "$out" || fail "no verified setup"
grep -q '^2 rows: 2 set, 0 unchanged, 0 would change, 0 failed$' "$out" || fail "the batch did not set both rows"
[ $failed = 0 ] && echo "the demo reads as a first day"
exit $failed
