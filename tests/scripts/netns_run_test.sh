#!/bin/sh
# scripts/netns-run: a command always ends up in a private network
# namespace, and a nested call reuses the one it is already in, but only
# when QD_IN_NETNS names that very namespace.
#   netns_run_test.sh SOURCE_DIR
set -u
run=$1/scripts/netns-run
ns() { readlink /proc/self/ns/net; }
failed=0
check() {   # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected '$2', got '$3'"
    failed=1
  else
    echo "ok: $1"
  fi
}
host=$(ns)

# Not in a namespace of ours: a new one, with only loopback, up.
inner=$("$run" readlink /proc/self/ns/net)
check "first call leaves the caller's namespace" yes \
  "$([ -n "$inner" ] && [ "$inner" != "$host" ] && echo yes || echo no)"
check "only loopback, up" "lo UP" \
  "$("$run" sh -c "ip -o link show | awk '{sub(\":\",\"\",\$2); print \$2}';
                    ip -o link show lo | grep -q 'LOWER_UP\|UP' && echo UP" | tr '\n' ' ' | sed 's/ $//')"

# Inside a namespace of ours: stays there.
check "nested call stays in its namespace" same \
  "$("$run" sh -c 'a=$(readlink /proc/self/ns/net)
                   b=$("$0" readlink /proc/self/ns/net)
                   [ "$a" = "$b" ] && echo same || echo "$a $b"' "$run")"

# A variable that does not name the current namespace never counts: set
# by hand, left over from a namespace that is gone, or inherited into a
# namespace that was not made by netns-run.
for value in 1 "$inner"; do
  got=$(QD_IN_NETNS=$value "$run" readlink /proc/self/ns/net)
  check "QD_IN_NETNS=$value outside" new \
    "$([ "$got" != "$host" ] && echo new || echo "$got")"
done
check "inherited into an unrelated namespace" new \
  "$("$run" sh -c 'outer=$(readlink /proc/self/ns/net)
     unshare --net -- sh -c "got=\$(\"\$1\" readlink /proc/self/ns/net)
                             [ \"\$got\" != \"\$2\" ] && [ \"\$got\" != \"\$(readlink /proc/self/ns/net)\" ] && echo new || echo \"\$got\"" \
       x "$0" "$outer"' "$run")"
exit $failed
