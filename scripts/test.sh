#!/usr/bin/env bash
# Builds everything and runs the whole test suite against FerretDB instances
# that the test programs start themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
