#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, and only what is
# missing: Debian packages through apt (as root), and FerretDB v1.24.2 (the
# document store the tests and the demo run against), built with the Go
# toolchain from its module source with the patches of third_party/ferretdb.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

# clang-16 builds the fuzz targets: clang 14 lacks std::source_location.
packages=(build-essential patch cmake ninja-build pkg-config libmongoc-dev libbson-dev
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

# FerretDB v1.24.2 needs Go 1.24 or later; an older toolchain would try to
# download a newer one, so it is refused here instead.
go_needed=1.24
if ! command -v go >/dev/null 2>&1; then
  echo "install-deps: Go $go_needed or later is needed to build FerretDB, and no 'go' is on PATH" >&2
  exit 1
fi
go_version="$(GOTOOLCHAIN=local go env GOVERSION)"
go_version="${go_version#go}"
if [[ "$(printf '%s\n%s\n' "$go_needed" "$go_version" | sort -V | head -1)" != "$go_needed" ]]; then
  echo "install-deps: Go $go_needed or later is needed to build FerretDB, found $go_version" >&2
  exit 1
fi
export GOTOOLCHAIN=local

ferretdb_version=v1.24.2
patches=("$repo"/third_party/ferretdb/*.patch)
gobin="$(go env GOPATH)/bin"
ferretdb="$gobin/ferretdb"
marker="$ferretdb.kestrova-build"

# The marker names the version and the patches it was built with, and the
# binary it produced: a FerretDB installed any other way, or built from other
# patches, does not match and is rebuilt.
expected_marker() {
  echo "version $ferretdb_version"
  (cd "$repo" && sha256sum third_party/ferretdb/*.patch)
  echo "binary $(sha256sum <"$ferretdb" | cut -d' ' -f1)"
}

if [[ -x "$ferretdb" && -f "$marker" ]] && diff -q "$marker" <(expected_marker) >/dev/null; then
  exit 0
fi

echo "building FerretDB $ferretdb_version with ${#patches[@]} patches"
src="$(go env GOMODCACHE)/github.com/!ferret!d!b/!ferret!d!b@$ferretdb_version"
[[ -d "$src" ]] || go mod download "github.com/FerretDB/FerretDB@$ferretdb_version"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$src/." "$work/"
chmod -R u+w "$work"
for p in "${patches[@]}"; do
  patch -s -p1 -d "$work" <"$p"
done
# The module as published carries no build/version/version.txt, and the
# binary refuses to start without it.
echo "$ferretdb_version" >"$work/build/version/version.txt"
mkdir -p "$gobin"
(cd "$work" && go build -o "$ferretdb.new" ./cmd/ferretdb)
mv "$ferretdb.new" "$ferretdb"
"$ferretdb" --version | head -1
expected_marker >"$marker"
