#!/usr/bin/env bash
# fuzz.sh [seconds] [target]: builds the libFuzzer targets with clang and runs each
# (or only the named one) for the given time, seeded from fuzz/<area>/corpus/<target>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
only=${2:-}
CC=clang CXX=clang++ cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLISK_FUZZ=ON -DVORLISK_TESTS=OFF -DVORLISK_BENCH=OFF >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target fuzzers
shopt -s nullglob
for exe in build/fuzz/fuzz/*/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  [ -z "$only" ] || [ "$name" = "$only" ] || continue
  area=$(basename "$(dirname "$exe")")
  seeds="fuzz/$area/corpus/$name"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "-- $name for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done
