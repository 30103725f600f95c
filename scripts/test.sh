#!/usr/bin/env bash
# Builds everything and runs the whole test suite against FerretDB instances
# that the test programs start themselves; then the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and each fuzz target for a short time. Any sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Runs ctest in a sanitizer build dir ($1) with the remaining arguments. Tests
# capture their own standard error, so every sanitized process, the program
# runs included, writes its reports into files of its own; any such file
# fails the run after it is shown.
sanitized_ctest() {
  local dir="$1"
  shift
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
  TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir "$dir" --output-on-failure --timeout 900 "$@" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/*
    echo "sanitizer reports in $reports" >&2
    return 1
  fi
  return "$status"
}

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVA_SANITIZE=address,undefined
ninja -C build-asan
sanitized_ctest build-asan -j "$jobs"

# The tests that run threads of their own.
tsan_tests=(util_value_test util_logger_test mongodb_semaphore_test mongodb_pool_test
            mongodb_ops_test cron_test kestrova_overlap_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_SANITIZE=thread
ninja -C build-tsan "${tsan_tests[@]}"
sanitized_ctest build-tsan -j "$jobs" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"

bash scripts/fuzz.sh 15
