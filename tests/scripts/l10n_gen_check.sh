#!/usr/bin/env bash
# The localized-text generator (its path is the argument) on two small tables:
# a changed wording goes into its table's source only, so the header that the
# whole tree includes keeps its bytes and its time; a new key changes it.
set -euo pipefail
generator="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="$work/generated"
header="$out/app_localizations.h"
mkdir -p "$out"

# generate ENGLISH GERMAN [NEW_KEY]: the greeting's words in both tables.
generate() {
  local extra_en="" extra_de=""
  if [[ -n "${3:-}" ]]; then
    extra_en=", \"$3\": \"More\"" extra_de=", \"$3\": \"Mehr\""
  fi
  printf '{ "@@locale": "en", "greeting": "%s", "fileCount": "{count} files",
    "@fileCount": { "placeholders": [{ "name": "count", "type": "int" }] }%s }\n' "$1" "$extra_en" >"$work/app_en.arb"
  printf '{ "@@locale": "de", "greeting": "%s", "fileCount": "{count} Dateien"%s }\n' "$2" "$extra_de" \
    >"$work/app_de.arb"
  "$generator" "$out" "$work/app_en.arb" "$work/app_en.arb" "$work/app_de.arb"
}

fail() {
  echo "FAIL $1" >&2
  exit 1
}

generate Hello Hallo
grep -q 'greeting' "$header" || fail "the header declares no greeting"
! grep -q 'Hello' "$header" || fail "the header holds an English text"
cp "$header" "$work/header.before"
touch -d '2001-01-01 00:00' "$header"
before="$(stat -c %Y "$header")"

generate Welcome Willkommen
cmp -s "$header" "$work/header.before" || fail "a changed wording changed the header"
[[ "$(stat -c %Y "$header")" == "$before" ]] || fail "a changed wording wrote the header again"
grep -q 'Welcome' "$out/app_localizations_en.cpp" || fail "the English table lacks its new wording"
grep -q 'Willkommen' "$out/app_localizations_de.cpp" || fail "the German table lacks its new wording"
echo "ok   a changed wording leaves the header as it was"

generate Welcome Willkommen farewell
grep -q 'farewell' "$header" || fail "a new key is missing from the header"
echo "ok   a new key is declared in the header"
