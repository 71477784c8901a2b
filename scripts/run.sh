#!/usr/bin/env bash
# Sets up the machine, builds Vorlisk optimised and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVORLISK_TESTS=OFF
build/release/bench/index/bench_index 1000000
