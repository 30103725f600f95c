#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 in build-fuzz and runs each for a
# bounded time: 60 seconds per target, or the number of seconds given as the
# first argument. Each target starts from its seed corpus in tests/fuzz/corpus
# and adds what it finds to build-fuzz/corpus (the seeds stay unchanged). A
# crash or sanitizer report stops the run with a failure; the input that
# caused it is kept in build-fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build=build-fuzz
targets=(json_fuzz objtom_fuzz schedule_fuzz duration_fuzz)

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVA_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${seconds}s"
  # -close_fd_mask=2 drops what the code under test writes to standard error
  # (the catch-all's trace lines) while libFuzzer and the sanitizers keep
  # reporting.
  if ! "$build/tests/fuzz/$target" -max_total_time="$seconds" -close_fd_mask=2 \
      -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" \
      "$corpus" "tests/fuzz/corpus/$name" >"$build/$name.log" 2>&1; then
    tail -n 80 "$build/$name.log"
    echo "fuzz target $name failed; the input is in $build/artifacts" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/$name.log" || true
done
