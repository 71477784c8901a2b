#!/usr/bin/env bash
# Runs the browser tests of the pages (tests/pages/*.test.mjs) with node's test
# runner against vorlisk-test-host, in Debian's chromium. Builds nothing: the
# host comes from the build folder (VORLISK_BUILD_DIR, default build/asan) and
# playwright-core from `npm ci` in tests/pages. Screenshots go to
# build/pages-screenshots/. The last line reads "pages: pass N fail M".
# Arguments, when given, name the test files to run (all of them otherwise).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VORLISK_BUILD_DIR:-$root/build/asan}
host_bin=$build/src/main/vorlisk-test-host
if [ ! -x "$host_bin" ]; then
  echo "no test host at $host_bin: build it first (scripts/build.sh $build ...)" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "playwright-core is missing: run 'npm ci' in tests/pages" >&2
  exit 1
fi

tmp=$(mktemp -d)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill -TERM "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

export VORLISK_TEST_HOST=$host_bin
export VORLISK_BUILT_UI=$(cd "$build" && pwd)/ui
export VORLISK_PAGES_TMP=$tmp
export VORLISK_SCREENSHOTS=$root/build/pages-screenshots
export VORLISK_CHROMIUM=${VORLISK_CHROMIUM:-/usr/bin/chromium}
mkdir -p "$tmp/data" "$VORLISK_SCREENSHOTS"

# The shared host, on its own XDG folders. It lists no volumes: on a first run
# the main page would scan the first local disk, the machine's root file system.
mkfifo "$tmp/host.out"
echo '{"list_volumes": {"ok": []}}' >"$tmp/shared-fake.json"
XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/data/config XDG_CACHE_HOME=$tmp/data/cache \
  XDG_STATE_HOME=$tmp/data/state "$host_bin" --fake "$tmp/shared-fake.json" >"$tmp/host.out" &
host_pid=$!
read -r first <"$tmp/host.out" || true
if [[ ! "$first" =~ ^serving\ (http://127\.0\.0\.1:[0-9]+)\ token\ ([0-9a-f]+)$ ]]; then
  echo "test host did not start: $first" >&2
  exit 1
fi
export VORLISK_HOST_URL=${BASH_REMATCH[1]} VORLISK_HOST_TOKEN=${BASH_REMATCH[2]}

set +e
files=("$@")
if [ ${#files[@]} -eq 0 ]; then files=("$here"/*.test.mjs); fi
node --test --test-reporter=tap --test-concurrency=1 "${files[@]}" | tee "$tmp/report.tap"
status=${PIPESTATUS[0]}
set -e
kill -TERM "$host_pid"
wait "$host_pid"
host_status=$?
host_pid=""
pass=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$tmp/report.tap" | tail -1)
fail=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$tmp/report.tap" | tail -1)
if [ "$host_status" -ne 0 ]; then
  echo "test host ended with status $host_status" >&2
  status=1
fi
echo "pages: pass ${pass:-0} fail ${fail:-0}"
exit "$status"
