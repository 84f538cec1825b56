#!/bin/sh
# device-setup-wire (data/): enable, enable for a group, disable, and the
# refusals, on a copy of the program in a scratch folder; dpkg-statoverride
# keeps its records in a scratch admin folder (DPKG_ADMINDIR), so the
# system's own dpkg database is never touched.  Needs root and setcap
# (skipped, 77, without them).
#   wire_switch_test.sh SOURCE_DIR BIN_DIR
set -u
switch=$1/data/device-setup-wire
[ "$(id -u)" = 0 ] && command -v setcap >/dev/null && command -v getcap >/dev/null || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cp "$2/device-setup" "$work/device-setup"
mkdir "$work/dpkg" && : >"$work/dpkg/statoverride"
export DEVICE_SETUP_PROGRAM="$work/device-setup" \
  DEVICE_SETUP_STATE_DIR="$work/state" DPKG_ADMINDIR="$work/dpkg"
caps() { getcap "$work/device-setup" | sed -n 's/^[^ ]* //p'; }
owner() { stat -c '%U:%G %a' "$work/device-setup"; }

# off by default
[ -z "$(caps)" ] || fail "a capability before any opt-in"
"$switch" status | grep -qx 'opted in: no' || fail "status before: $("$switch" status)"

# case | arguments | capability | owner and mode | recorded choice
while IFS='|' read -r name args want_caps want_owner want_state; do
  # shellcheck disable=SC2086 # the arguments are words
  "$switch" $args >/dev/null || fail "$name: status $?"
  [ "$(caps)" = "$want_caps" ] || fail "$name: capability '$(caps)', not '$want_caps'"
  [ "$(owner)" = "$want_owner" ] || fail "$name: $(owner), not $want_owner"
  state=$(cat "$work/state/wire" 2>/dev/null || echo none)
  [ "$state" = "$want_state" ] || fail "$name: choice '$state', not '$want_state'"
done <<'TABLE'
everyone|enable|cap_net_raw=ep|root:root 755|all
group|enable --group nogroup|cap_net_raw=ep|root:nogroup 750|group nogroup
again for everyone|enable|cap_net_raw=ep|root:root 755|all
back|disable||root:root 755|none
TABLE

[ -s "$work/dpkg/statoverride" ] && fail "disable left a statoverride: $(cat "$work/dpkg/statoverride")"

# A setcap that fails after the group's override is made leaves nothing
# of the opt-in: no override, no capability, no recorded choice; from the
# opted-out state and from an opt-in for everyone alike.
mkdir "$work/fakebin"
printf '#!/bin/sh\necho "setcap: failing on purpose" >&2\nexit 1\n' >"$work/fakebin/setcap"
chmod +x "$work/fakebin/setcap"
for before in none all; do
  [ "$before" = all ] && "$switch" enable >/dev/null
  PATH="$work/fakebin:$PATH" "$switch" enable --group nogroup >/dev/null 2>"$work/err"
  [ $? = 1 ] || fail "from $before: a failed setcap is not status 1"
  grep -q 'setcap failed' "$work/err" || fail "from $before: not said: $(cat "$work/err")"
  [ -s "$work/dpkg/statoverride" ] && fail "from $before: a failed setcap left a statoverride: $(cat "$work/dpkg/statoverride")"
  [ "$(owner)" = "root:root 755" ] || fail "from $before: a failed setcap left $(owner)"
  [ -f "$work/state/wire" ] && fail "from $before: a failed setcap left the choice '$(cat "$work/state/wire")'"
  # disable takes back what a failing setcap could not
  "$switch" disable >/dev/null || fail "from $before: disable: status $?"
  [ -z "$(caps)" ] || fail "from $before: disable left '$(caps)'"
done

# refusals change nothing
"$switch" enable --group no-such-group-here >/dev/null 2>&1
[ $? = 1 ] || fail "an unknown group is not refused with status 1"
"$switch" frobnicate >/dev/null 2>&1
[ $? = 2 ] || fail "an unknown command is not a usage error"
[ -z "$(caps)" ] || fail "a refused command gave a capability"
exit $failed
