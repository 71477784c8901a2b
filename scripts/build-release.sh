#!/usr/bin/env bash
# build-release.sh: builds the optimised tree build/release (the program, the
# test host and the benchmarks; no tests), the one that scripts/run.sh runs and
# CI checks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVORLISK_TESTS=OFF -DVORLISK_BENCH=ON
