#!/usr/bin/env bash
# The console benchmark's scan rate beside the folder-walk benchmark's, on the
# same generated tree (about 505,000 entries, created once by bench_walk).
#
# Usage: bench/main/bench_console.sh [build folder] [tree folder] [runs]
#        (defaults: build/release, /tmp/vorlisk-walk-tree, 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${1:-build/release}
tree=${2:-/tmp/vorlisk-walk-tree}
runs=${3:-3}
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DVORLISK_TESTS=OFF >/dev/null
echo "== walk benchmark (generates the tree when missing)"
"$build"/bench/walk/bench_walk "$tree" "$runs"
echo "== vorlisk --bench $tree (scanner's own elapsed time), $runs runs"
for i in $(seq "$runs"); do
  "$build"/src/main/vorlisk --bench "$tree" | grep '^\[WALK\]'
done
echo "== vorlisk --bench $tree walkstd (portable walk), $runs runs"
for i in $(seq "$runs"); do
  "$build"/src/main/vorlisk --bench "$tree" walkstd | grep '^\[WALK\]'
done
