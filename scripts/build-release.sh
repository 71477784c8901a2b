#!/usr/bin/env bash
# build-release.sh [program]: builds the optimised tree build/release (the
# program, the test host and the benchmarks; no tests), the one that
# scripts/run.sh runs and CI checks. With "program" the benchmarks are left out
# (scripts/run.sh: their libraries come with the test packages only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bench=ON
if [ "${1:-}" = program ]; then bench=OFF; fi
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVORLISK_TESTS=OFF -DVORLISK_BENCH=$bench
