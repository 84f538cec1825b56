#!/bin/sh
# The catalog check fails for each fault it is there for: on a scratch
# copy of the sources and catalogs, each case breaks one thing and the
# check must fail (and pass again on the untouched copy).
#   check_test.sh SOURCE_ROOT
set -u
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bad=0

fresh() {
  rm -rf "$scratch/root"
  mkdir -p "$scratch/root/scripts" "$scratch/root/tests/po"
  cp -r "$src/app" "$src/po" "$scratch/root/"
  cp "$src/scripts/update-po.sh" "$scratch/root/scripts/"
  cp "$src/tests/po/catalog_check.sh" "$scratch/root/tests/po/"
}
expect() {  # expect pass|fail WHAT
  if "$scratch/root/tests/po/catalog_check.sh" "$scratch/root" \
      >"$scratch/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$1" ]; then
    echo "FAILED: $2: the check said $got" >&2
    cat "$scratch/out" >&2
    bad=1
  else
    echo "ok: $2 ($got)"
  fi
}
# The first translated message of a catalog (its msgid line number).
first_msgid() { grep -n '^msgid "[^"]' "$1" | head -1 | cut -d: -f1; }

fresh
expect pass "the catalogs as they are"

fresh
f=$scratch/root/po/de.po
n=$(first_msgid "$f")
# Remove the whole entry: from its msgid to the next blank line.
sed -i "${n},/^\$/d" "$f"
expect fail "a message missing from de.po"

fresh
f=$scratch/root/po/fr.po
n=$(first_msgid "$f")
sed -i "${n}i #, fuzzy" "$f"
expect fail "a fuzzy entry in fr.po"

fresh
f=$scratch/root/po/ja.po
# A translation whose format differs from its message's.
n=$(grep -n '^msgid ".*%s' "$f" | head -1 | cut -d: -f1)
sed -i "$((n + 1))s/%s/%d/" "$f"
expect fail "a wrong format in ja.po"

fresh
f=$scratch/root/po/es.po
# The first translation on one line of its own (a msgstr "..." that the
# entry's blank line follows), emptied.
n=$(awk '/^msgstr "./ { line = NR } /^$/ && line == NR - 1 { print line; exit }' "$f")
sed -i "${n}s/^msgstr .*/msgstr \"\"/" "$f"
expect fail "an untranslated message in es.po"

fresh
echo 'static const char *k_new_text = _("A text nobody translated yet");' \
  >>"$scratch/root/app/gui/gui_windows.cpp"
expect fail "a new text in the sources, template not remade"

fresh
echo 'xx' >>"$scratch/root/po/LINGUAS"
expect fail "a language in LINGUAS without a catalog"

exit "$bad"
