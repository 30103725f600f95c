#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, and only what is
# missing: Debian packages through apt, and FerretDB v1.24.2 (the document
# store the tests and the demo run against) through the Go toolchain.
set -euo pipefail

# clang-16 builds the fuzz targets: clang 14 lacks std::source_location.
packages=(build-essential cmake ninja-build pkg-config libmongoc-dev libbson-dev
          libgcc-12-dev libgtest-dev clang clang-16 libclang-rt-16-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "${missing[@]}" || { apt-get update -q && apt-get install -y -q "${missing[@]}"; }
fi

ferretdb_version=v1.24.2
gobin="$(go env GOPATH)/bin"
ferretdb="$gobin/ferretdb"
if ! "$ferretdb" --version 2>/dev/null | grep -q "version: $ferretdb_version"; then
  echo "building FerretDB $ferretdb_version"
  go install "github.com/FerretDB/FerretDB/cmd/ferretdb@$ferretdb_version" || true
  # The module as published carries no build/version/version.txt, and the
  # binary refuses to start without it; rebuild from the same module source
  # with the version file in place.
  if ! "$ferretdb" --version >/dev/null 2>&1; then
    src="$(go env GOMODCACHE)/github.com/!ferret!d!b/!ferret!d!b@$ferretdb_version"
    [[ -d "$src" ]] || go mod download "github.com/FerretDB/FerretDB@$ferretdb_version"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    cp -r "$src/." "$work/"
    chmod -R u+w "$work"
    echo "$ferretdb_version" > "$work/build/version/version.txt"
    (cd "$work" && go build -o "$ferretdb" ./cmd/ferretdb)
  fi
  "$ferretdb" --version | head -1
fi
