#!/usr/bin/env bash
# Runs kestrova in the foreground on a local FerretDB that this script starts
# and seeds, with a demo config.json whose schedule fires every 10 seconds.
# Once the first task is carried, a second one is added a little later, so
# that a later firing picks it up. Ctrl-C stops the program, the seeder and
# the store, and removes the demo's folder.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kestrova kestrova_demo_seed

work="$(mktemp -d /tmp/kestrova-demo-XXXXXX)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
ferretdb="$(go env GOPATH)/bin/ferretdb"
"$ferretdb" --handler=sqlite --sqlite-url="file:$work/" --state-dir="$work" \
  --listen-addr="127.0.0.1:$port" --debug-addr=- --telemetry=disable --log-level=warn \
  >"$work/ferretdb.log" 2>&1 &
store_pid=$!
seeder_pid=
cleanup() {
  for pid in $seeder_pid $store_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$repo/build/tests/kestrova_demo_seed" "127.0.0.1:$port"
"$repo/build/tests/kestrova_demo_seed" "127.0.0.1:$port" --later &
seeder_pid=$!

cat >"$work/config.json" <<JSON
{
  "bidding": {"addr": "127.0.0.1:$port", "size": 5, "db": "work",
              "username": "", "password": ""},
  "bidding_high": {"addr": "127.0.0.1:$port", "size": 5, "db": "high",
                   "username": "", "password": "", "coll": "bidding_high"},
  "spec": "*/10 * * * * *",
  "no_fields": "internal_note"
}
JSON
cat <<TEXT
demo: seeded one finished task (demo-group) with 3 tagged source records in a store on port $port.
demo: kestrova fires every 10 seconds; the first firing carries the 3 records and marks the task,
demo: the firings after it report 0 tasks, and some 12 seconds after the first task is marked a
demo: second task (demo-group-2, 2 records) is added, which the next firing carries. Ctrl-C stops it all.
running kestrova in $work
TEXT
cd "$work"
"$repo/build/kestrova/kestrova"
