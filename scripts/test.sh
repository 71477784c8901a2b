#!/usr/bin/env bash
# Sets up the machine and runs every test: the unit and end-to-end tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and each fuzz target for a short bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DVORLISK_SANITIZER=address -DVORLISK_BENCH=OFF
ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600 --no-tests=error

echo "== page tests (chromium against vorlisk-test-host)"
VORLISK_BUILD_DIR=build/asan tests/pages/run.sh

echo "== desktop application under Xvfb"
tests/desktop/xvfb_test.sh build/asan

echo "== concurrency tests (ThreadSanitizer)"
cmake -S "$root" -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLISK_SANITIZER=thread -DVORLISK_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target concurrency_tests
# A thread-sanitizer build holds only the concurrency tests.
ctest --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 600 --no-tests=error

echo "== fuzz targets"
scripts/fuzz.sh "${VORLISK_FUZZ_SECONDS:-20}"
