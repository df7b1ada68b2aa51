#!/usr/bin/env bash
# The local backend's lifetime under scripts/run: it runs while any instance
# runs, whatever order instances start, hand a launch over and quit in, and a
# backend started by hand is left alone. Each instance has its own documents
# folder. scripts/run and scripts/stop-backend run from a copy of the tree in
# a temporary folder, with a stand-in for the application.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
mkdir -p "$work/scripts"
cp "$source_root/scripts/run" "$source_root/scripts/stop-backend" "$work/scripts/"
ln -s "$source_root/dev-backend" "$work/dev-backend"

# The stand-in: the first program of an instance holds it until told to quit;
# a later one hands its launch over and ends at once, as the real one does.
cat >"$work/fake-palimo" <<'FAKE'
#!/usr/bin/env bash
set -euo pipefail
exec 8>"$XDG_DATA_HOME/instance.lock"
if ! flock -n 8; then
  echo forwarded >>"$XDG_DATA_HOME/launches"
  exit 0
fi
echo running >>"$XDG_DATA_HOME/launches"
: >"$XDG_DATA_HOME/running"
while [ ! -e "$XDG_DATA_HOME/quit" ]; do sleep 0.05; done
rm -f "$XDG_DATA_HOME/quit" "$XDG_DATA_HOME/running"
FAKE
chmod +x "$work/fake-palimo"

port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
export PALIMO_DEV_PORT=$port PALIMO_RUN_BINARY=$work/fake-palimo

declare -A scripts=()
hand_started=

finish() {
  local status=$?
  if [ -n "$hand_started" ]; then kill "$hand_started" 2>/dev/null || true; fi
  for name in "${!scripts[@]}"; do
    : >"$work/.run/$name/data/quit"
  done
  wait || true
  "$work/scripts/stop-backend" || true
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
healthy() { curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; }
# Up to 30 s for a condition that another process brings about.
eventually() {
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
backend_stopped() { ! healthy; }

start() {
  "$work/scripts/run" "$1" >"$work/$1.log" 2>&1 &
  scripts[$1]=$!
  eventually test -e "$work/.run/$1/data/running" || fail "instance $1 did not start: $(cat "$work/$1.log")"
}
# A launch of a running instance: handed over, so scripts/run ends at once.
launch_again() {
  "$work/scripts/run" "$1" >>"$work/$1.log" 2>&1 || fail "the launch handed to $1 failed"
  [ "$(tail -n 1 "$work/.run/$1/data/launches")" = forwarded ] || fail "the launch was not handed to $1"
}
quit() {
  : >"$work/.run/$1/data/quit"
  wait "${scripts[$1]}" || fail "scripts/run $1 failed: $(cat "$work/$1.log")"
  unset "scripts[$1]"
}
expect_up() { healthy || fail "$1: the backend should run"; }
expect_down() { eventually backend_stopped || fail "$1: the backend should have stopped"; }

start a; start b; quit a; expect_up "b still runs after a quit"
quit b; expect_down "the last instance quit"

start a; start b; quit b; expect_up "a still runs after b quit"
quit a; expect_down "the last instance quit"

# A launch handed to a running instance leaves that instance counted.
start a; launch_again a; expect_up "a runs after a launch was handed to it"
start b; quit b; expect_up "a still runs after b quit"
quit a; expect_down "a quit"

# With the backend stopped, a launch handed to the one running instance starts
# it again for good.
start a; "$work/scripts/stop-backend"; expect_down "stopped by hand"
launch_again a; expect_up "a's backend was started again"
quit a; expect_down "a quit"

# A backend that scripts/run did not start is not its to stop.
setsid node "$work/dev-backend/server.js" --port "$port" --data "$work/by-hand" >"$work/by-hand.log" 2>&1 </dev/null &
hand_started=$!
eventually healthy || fail "the backend started by hand did not answer"
start a; quit a; expect_up "the backend started by hand"

# Each instance keeps shared files in a documents folder of its own.
for name in a b; do
  grep -qx "XDG_DOCUMENTS_DIR=\"$work/.run/$name/documents\"" "$work/.run/$name/config/user-dirs.dirs" ||
    fail "instance $name has no documents folder of its own"
  [ -d "$work/.run/$name/documents" ] || fail "instance $name's documents folder is missing"
done

echo "run_backend_lifetimes: all orders passed"
