#!/bin/sh
# The catalogs are complete and current: fails when the template
# po/device-setup.pot is not what scripts/update-po.sh makes from the
# sources now, when a language of LINGUAS has no catalog (or a catalog is
# not in LINGUAS), or when a catalog lacks a message of the template, has
# it untranslated or fuzzy, or fails msgfmt --check (a format that does
# not match its message's, a broken header).
#   catalog_check.sh [SOURCE_ROOT [PO_DIR]]
# PO_DIR (default SOURCE_ROOT/po) lets the check's own test point it at a
# damaged copy.
set -u
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
po=${2:-$root/po}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "catalog check: $*" >&2; failed=1; }

"$root/scripts/update-po.sh" --pot "$scratch/now.pot" || exit 1
# The creation date is the only line that changes at every run.
strip() { grep -v '^"POT-Creation-Date:' "$1"; }
strip "$po/device-setup.pot" >"$scratch/kept" 2>/dev/null ||
  fail "no template $po/device-setup.pot"
strip "$scratch/now.pot" >"$scratch/made"
if ! cmp -s "$scratch/kept" "$scratch/made"; then
  fail "po/device-setup.pot is out of date with the sources" \
    "(run scripts/update-po.sh):"
  diff -u "$scratch/kept" "$scratch/made" | head -40 >&2
fi

langs=$(grep -v '^#' "$po/LINGUAS" | tr -s ' \n' ' ')
for f in "$po"/*.po; do
  [ -e "$f" ] || continue
  lang=$(basename "$f" .po)
  case " $langs " in *" $lang "*) ;; *) fail "$f is not in LINGUAS" ;; esac
done
for lang in $langs; do
  f=$po/$lang.po
  if [ ! -f "$f" ]; then
    fail "$lang is in LINGUAS but has no $f"
    continue
  fi
  msgfmt --check --output-file=/dev/null "$f" 2>"$scratch/err" ||
    { fail "$lang: msgfmt --check:"; cat "$scratch/err" >&2; }
  # Every message of the template translated, not fuzzy (msgcmp counts
  # a fuzzy translation as none).
  msgcmp "$f" "$po/device-setup.pot" 2>"$scratch/err" ||
    { fail "$lang: messages missing or untranslated:"; head -20 "$scratch/err" >&2; }
  if [ -n "$(msgattrib --only-fuzzy --no-obsolete "$f")" ]; then
    fail "$lang: fuzzy entries:"
    msgattrib --only-fuzzy --no-obsolete "$f" | grep '^msgid' | head >&2
  fi
done
[ "$failed" = 0 ] && echo "catalog check: $(echo $langs | wc -w) catalogs complete"
exit "$failed"
