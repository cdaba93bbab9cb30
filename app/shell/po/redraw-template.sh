#!/bin/sh
# Draws the message template of the text domain "velmorax" from the program's
# sources (gettext calls and the helpers that wrap them), its interface
# definitions (properties marked translatable="yes") and the about window's
# attribution notices in the resource bundle.
#
#   redraw-template.sh            rewrites velmorax.pot beside this script and
#                                 brings every catalogue of LINGUAS up to date
#                                 (new texts arrive untranslated, texts gone
#                                 from the sources are kept as obsolete
#                                 entries and come back when the text does)
#   redraw-template.sh FILE       only writes the template to FILE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
    "") ;;
    /*) out=$1 ;;
    *) out=$(pwd)/$1 ;;
esac
root=$(cd "$here/../../.." && pwd)

list=$(mktemp)
drawn=$(mktemp)
first=$(mktemp)
second=$(mktemp)
notices=$(mktemp)
trap 'rm -f "$list" "$drawn" "$first" "$second" "$notices"' EXIT

# Paths relative to the root, in a fixed order, so the template's order and
# references do not depend on the machine. Tests may use texts of their own:
# they are no part of the program.
cd "$root"
find app -path '*/tests' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | LC_ALL=C sort > "$list"
find app -path '*/tests' -prune -o -type f -name '*.ui' -print | LC_ALL=C sort >> "$list"

# The keywords: GLib's and gettext's usual macros and the helpers of this
# program that take the English text as it is written in the code. A helper
# that takes two texts (the notifications' prefix and postfix keys) needs a
# second pass: one pass reads one argument of a function.
draw() {
    xgettext --files-from="$list" --from-code=UTF-8 \
        --package-name=velmorax --package-version=7.0 \
        --add-comments=TRANSLATORS: --add-location=file --sort-by-file "$@" 2>&1 |
        grep -v 'fallback ITS rule file' >&2 || true
}
draw --output="$first" --keyword=_ --keyword=N_ --keyword=C_:1c,2 --keyword=NC_:1c,2 \
    --keyword=translated --keyword=tr --keyword=user_message:1
draw --output="$second" --keyword --keyword=user_message:2
# The about window hands each attribution notice of the bundle to gettext as
# the entry writes it, on one line: the entry is the message.
entries=$(find app/shell/html -name 'ztabout_preamble_*.txt' -type f 2>/dev/null | LC_ALL=C sort)
if [ -n "$entries" ]; then
    printf 'msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n' > "$notices"
    for entry in $entries; do
        printf '\n#: %s\nmsgid "%s"\nmsgstr ""\n' "$entry" "$(sed 's/[\\"]/\\&/g' "$entry")"
    done >> "$notices"
fi
# The texts are UTF-8 (msgcat refuses to join templates of no charset).
sed -i 's/charset=CHARSET/charset=UTF-8/' "$first"
parts="$first"
if [ -s "$second" ]; then
    sed -i 's/charset=CHARSET/charset=UTF-8/' "$second"
    parts="$parts $second"
fi
if [ -s "$notices" ]; then
    parts="$parts $notices"
fi
if [ "$parts" != "$first" ]; then
    # The parts are paths mktemp made, without spaces.
    # shellcheck disable=SC2086
    msgcat --use-first --add-location=file --sort-by-file --output-file="$drawn" $parts
else
    cp "$first" "$drawn"
fi
test -s "$drawn" || { echo "redraw-template.sh: xgettext drew nothing" >&2; exit 1; }

if [ $# -ge 1 ]; then
    cp "$drawn" "$out"
    exit 0
fi

# Only a change of the messages rewrites the template (not its date alone).
pot="$here/velmorax.pot"
if ! [ -f "$pot" ] || ! diff -q -I '^"POT-Creation-Date:' "$pot" "$drawn" >/dev/null; then
    cp "$drawn" "$pot"
fi
for lang in $(grep -v '^#' "$here/LINGUAS"); do
    msgmerge --quiet --update --backup=none --no-fuzzy-matching --previous "$here/$lang.po" "$pot"
done
