#!/usr/bin/env bash
# Sets up the machine and runs every test: the include graph against the
# layers (scripts/check-layers.sh), the unit and end-to-end tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the page tests, the desktop
# application under Xvfb, the concurrency tests under ThreadSanitizer, each fuzz
# target for a short bounded time, and what scripts/run.sh builds and runs: the
# release tree with its benchmarks, the console job without a display, and every
# benchmark program and page benchmark once on a small input. At the end (also after a failure) it
# checks that /dev/null is still the character device it must be, and that the
# accounts, groups, /etc/vorlisk and /opt are as the run found them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check_dev_null() {
  local code=$?
  if [ ! -c /dev/null ]; then
    echo "FATAL: /dev/null is no longer a character device:" >&2
    ls -l /dev/null >&2 || true
    exit 1
  fi
  if [ -n "${machine_before:-}" ] && [ "$(scripts/machine-state.sh)" != "$machine_before" ]; then
    echo "FATAL: the tests changed the machine (accounts, groups, /etc/vorlisk or /opt):" >&2
    diff <(echo "$machine_before") <(scripts/machine-state.sh) >&2 || true
    exit 1
  fi
  exit $code
}
trap check_dev_null EXIT

scripts/setup.sh test
machine_before=$(scripts/machine-state.sh)
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== include graph against the layers"
scripts/check-layers.sh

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
# 15 targets at 17 s each stay within the 260 s that 13 targets had at 20 s.
scripts/fuzz.sh "${VORLISK_FUZZ_SECONDS:-17}"

echo "== release tree, as scripts/run.sh builds it (benchmarks included)"
scripts/build-release.sh

echo "== the console job of scripts/run.sh, without a display, on a small tree"
console_tree=$(mktemp -d)
mkdir -p "$console_tree/docs/old"
head -c 20000 /dev/zero > "$console_tree/docs/report final.txt"
head -c 5000 /dev/zero > "$console_tree/docs/old/libc notes.txt"
console_out=$(env -u DISPLAY -u WAYLAND_DISPLAY scripts/start.sh "$console_tree" libc)
rm -rf "$console_tree"
echo "$console_out"
grep -q '^\[WALK\] 2 files + 2 dirs, ' <<<"$console_out"
grep -q "^Search 'libc': 1 match in " <<<"$console_out"

echo "== every benchmark program once on a small input"
scripts/bench-smoke.sh build/release
