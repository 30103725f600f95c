#!/usr/bin/env bash
# Runs kestrova in the foreground on a local FerretDB that this script starts
# and seeds, with a demo config.json whose schedule fires every 10 seconds.
# Ctrl-C stops the program and the store.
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
cleanup() {
  kill "$store_pid" 2>/dev/null || true
  wait "$store_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$repo/build/tests/kestrova_demo_seed" "127.0.0.1:$port"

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
echo "running kestrova in $work (Ctrl-C stops it)"
cd "$work"
"$repo/build/kestrova/kestrova"
