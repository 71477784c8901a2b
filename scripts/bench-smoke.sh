#!/usr/bin/env bash
# bench-smoke.sh [build folder]: runs every benchmark program of the tree once
# on a small input (VORLISK_BENCH_SMOKE=1), and the page benchmarks
# (bench/pages/bench_*.mjs, in chromium against the tree's test host), so that
# none stops building or running unseen; fails when one fails or runs past its
# bound. The figures of a smoke run mean nothing. Default build folder:
# build/release. The page benchmarks need `npm ci` in tests/pages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/release}
shopt -s nullglob
programs=("$build"/bench/*/bench_*)
[ ${#programs[@]} -gt 0 ] || { echo "no benchmark programs in $build/bench" >&2; exit 1; }
host=$build/src/main/vorlisk-test-host
[ -x "$host" ] || { echo "no test host at $host" >&2; exit 1; }
[ -d tests/pages/node_modules/playwright-core ] || { echo "playwright-core is missing: run 'npm ci' in tests/pages" >&2; exit 1; }
failed=0
smoke() {  # smoke NAME COMMAND...: one smoke run, its output in $build/bench-smoke-NAME.log
  local name=$1; shift
  local log="$build/bench-smoke-$name.log" start
  start=$(date +%s)
  if VORLISK_BENCH_SMOKE=1 VORLISK_TEST_HOST=$host timeout 600 "$@" >"$log" 2>&1; then
    echo "-- $name: ran in $(( $(date +%s) - start )) s"
  else
    echo "-- $name: FAILED (exit $?), its output:" >&2
    cat "$log" >&2
    failed=1
  fi
}
for exe in "${programs[@]}"; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  smoke "$(basename "$exe")" "$exe"
done
for script in bench/pages/bench_*.mjs; do
  [ "$script" != bench/pages/bench_common.mjs ] || continue  # what the page benchmarks share
  smoke "$(basename "$script" .mjs)" node "$script"
done
# A benchmark given a folder that holds files of someone else's refuses it and
# leaves every file in place.
foreign=$(mktemp -d)
mkdir "$foreign/photos"
echo photo >"$foreign/photos/a.jpg"
for run in "content/bench_audit $foreign 1" "content/bench_content_search $foreign 1" "walk/bench_walk $foreign 1" \
           "views/bench_views 0 $foreign 1" "pages/bench_pages.mjs --folder $foreign" \
           "pages/bench_space.mjs --folder $foreign"; do
  read -r program args <<<"$run"
  command=("$build/bench/$program")
  [[ "$program" != *.mjs ]] || command=(node "bench/$program")
  # shellcheck disable=SC2086
  if out=$(VORLISK_BENCH_SMOKE=1 VORLISK_TEST_HOST=$host "${command[@]}" $args 2>&1); then
    echo "-- $program accepted a folder of other files" >&2
    failed=1
  elif [[ "$out" != *"refusing to generate into $foreign"* ]]; then
    echo "-- $program failed on a folder of other files without refusing it: $out" >&2
    failed=1
  fi
  if [ ! -f "$foreign/photos/a.jpg" ]; then
    echo "-- $program removed files it did not make" >&2
    failed=1
    mkdir -p "$foreign/photos" && echo photo >"$foreign/photos/a.jpg"
  fi
done
rm -rf "$foreign"
[ $failed -ne 0 ] || echo "-- a folder of other files is refused by every generating benchmark"
exit $failed
