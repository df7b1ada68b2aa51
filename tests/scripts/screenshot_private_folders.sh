#!/usr/bin/env bash
# scripts/screenshot leaves the data of the person who runs it alone: with
# HOME and the XDG folders on a folder that holds a person's Palimo data (its
# preferences, a conversation, settings), drawing the share page that waits
# for the keyring and the home window changes, adds and removes nothing there.
#   screenshot_private_folders.sh BUILD_DIR
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -- "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

person="$work/person"
data="$person/.local/share/palimo"
mkdir -p "$data/chat_data" "$data/files_cache" "$person/.config/palimo" "$person/.cache" "$person/runtime"
chmod 700 "$person/runtime"
python3 - "$data/preferences.sqlite" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT)")
db.executemany("INSERT INTO preferences VALUES (?, ?)", [
    ("terms_accepted", "true"), ("auth_token_location", "secret_store"),
    ("server_device_data", '{"id":"the-persons-device"}'), ("current_group_id", "g1")])
db.commit()
PY
chmod 600 "$data/preferences.sqlite"
printf '[\n{"id":"m1","text":"the person'"'"'s own message","isMe":true}\n]\n' >"$data/chat_data/chat_group_g1.json"
printf '{}\n' >"$data/files_cache/file_mapping.json"
printf '{"serverRoot":"http://127.0.0.1:9"}\n' >"$person/.config/palimo/settings.json"

# Every file and folder with its kind, mode, size, modification time and contents.
snapshot() {
  (cd "$person" && find . -printf '%p %y %m %s %T@\n' | sort &&
    find . -type f -print0 | sort -z | xargs -0 sha256sum)
}
before=$(snapshot)

for page in share-keyring home; do
  output="$work/$page.png"
  HOME="$person" XDG_DATA_HOME="$person/.local/share" XDG_CONFIG_HOME="$person/.config" \
    XDG_CACHE_HOME="$person/.cache" XDG_RUNTIME_DIR="$person/runtime" PALIMO_SCREENSHOT_BUILD="$build" \
    "$source_root/scripts/screenshot" --page "$page" "$output" >"$work/$page.log" 2>&1 ||
    { cat "$work/$page.log" >&2; echo "FAIL: scripts/screenshot --page $page failed" >&2; exit 1; }
  [ -s "$output" ] || { echo "FAIL: no picture of $page" >&2; exit 1; }
done

after=$(snapshot)
if [ "$before" != "$after" ]; then
  echo "FAIL: the person's folder changed:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
echo "the person's folder is as it was"
