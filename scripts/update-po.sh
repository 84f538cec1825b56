#!/bin/sh
# The one command for translators: makes the template po/device-setup.pot
# from the sources (xgettext over every C++ file under app/) and merges it
# into each po/<code>.po that po/LINGUAS lists (msgmerge; a message whose
# text changed comes back fuzzy, a new one untranslated).
#   scripts/update-po.sh            template and catalogs
#   scripts/update-po.sh --pot FILE only the template, written to FILE
#                                   (the catalog check compares it)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pot=po/device-setup.pot
only_pot=""
if [ "${1:-}" = "--pot" ]; then
  pot=$2
  only_pot=1
fi

# The marks: _("...") translated where it is used, N_("...") marked where
# it is defined and translated later, P_("one", "many", n) with a plural.
# Locations name the file only, so moving a line changes no catalog.
find app -name '*.cpp' -o -name '*.h' | LC_ALL=C sort |
  xgettext --files-from=- --output="$pot" --from-code=UTF-8 \
    --language=C++ --keyword=_ --keyword=N_ --keyword=P_:1,2 \
    --add-comments=TRANSLATORS: --add-location=file --sort-by-file \
    --package-name=device-setup --package-version=1.2.3 \
    --msgid-bugs-address="the Device Setup maintainers" --copyright-holder= --no-wrap
# The exit statuses' phrases of --help are the fourth item of each row
# of core/status.h's table (X(NAME, number, word, "phrase")), translated
# where --help is made.
xgettext --join-existing --output="$pot" --from-code=UTF-8 --language=C++ \
  --keyword= --keyword=X:4 --add-location=file --sort-by-file --no-wrap \
  app/core/status.h
# xgettext leaves its own placeholders in the header; the charset is
# known.
sed -i 's/charset=CHARSET/charset=UTF-8/' "$pot"
[ -n "$only_pot" ] && exit 0

grep -v '^#' po/LINGUAS | while read -r lang; do
  [ -n "$lang" ] || continue
  if [ -f "po/$lang.po" ]; then
    msgmerge --quiet --update --backup=none --add-location=file \
      --no-wrap "po/$lang.po" "$pot"
  else
    msginit --no-translator --no-wrap --locale="$lang.UTF-8" \
      --input="$pot" --output-file="po/$lang.po"
  fi
done
