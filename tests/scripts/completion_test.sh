#!/bin/bash
# The bash completion of device-setup: option names (from the program's
# --help when it lists them, else the device options), and the values of
# the options that have a fixed set.  Runs the real program (to ask for
# its --help), so it runs inside a private network namespace.
#   completion_test.sh SOURCE_DIR BIN_DIR
set -u
source "$1/data/device-setup.bash-completion"
program=$2/device-setup
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A program whose --help lists options the fallback list does not have.
cat >"$work/helpful" <<'SH'
#!/bin/sh
[ "$1" = "--help" ] || exit 2
printf 'Usage: helpful [--scan] [--json]\n  --mac MAC     the device\n  --timeout S   seconds\n'
SH
chmod +x "$work/helpful"

failed=0
# complete PROGRAM WORD... : the completions for the last word
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _device_setup
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
check() {   # check EXPECTED WORD...
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: [$*]: expected '$want', got '$got'"
        failed=1
    else
        echo "ok: [$*] -> '$got'"
    fi
}

check "--netmask" "$program" --ne
check "--gateway" "$program" --mac 02:00:00:45:00:01 --g
check "--ip --ipacp" "$program" --ip
check "--login" "$program" --mac 02:00:00:45:00:01 --lo
check "dhcp" "$program" --ipacp d
check "bootp dhcp none" "$program" --ipacp ""
check "" "$program" --mac ""
check "" "$program" --pw ""
check "--json --mac --scan --timeout" "$work/helpful" --
check "" "$work/helpful" --x

# The device options are offered whether the program lists its options
# on --help or not.
offered=" $(complete_words "$program" --) "
for opt in --mac --device --login --pw --pw-new --ipacp --ip --netmask --gateway; do
    case $offered in
    *" $opt "*) ;;
    *) echo "FAIL: $opt not offered: $offered"; failed=1 ;;
    esac
done
exit $failed
