#!/usr/bin/env bash
# Sets up the machine, builds Vorlisk optimised and runs the main job: a console
# benchmark that scans a folder (default /usr), prints its statistics and largest
# files, and times a name search (default "libc") against the new index.
#
# Usage: scripts/run.sh [folder or drive letter] [query words...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVORLISK_TESTS=OFF
target=${1:-/usr}
shift || true
if [ $# -eq 0 ]; then set -- libc; fi
build/release/src/main/vorlisk --bench "$target" "$@"
