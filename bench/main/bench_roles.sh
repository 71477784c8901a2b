#!/usr/bin/env bash
# What the console roles and the helper cost as whole processes, for each
# vorlisk executable given (for example one built before and one after a
# change), with the peers a user would run instead timed in the same run:
#
# - `vorlisk --hash` of a 3-byte file beside `sha256sum` of it: median wall time
#   of N runs and peak resident memory (/usr/bin/time -v); target within 2x of
#   sha256sum and under 16 MiB.
# - an idle `vorlisk --service-console`: resident memory and mapped libraries;
#   target under 16 MiB and under 60 libraries.
# - `vorlisk --bench TREE` beside `fdfind -HI -u . TREE`, both pinned to two
#   processors of the inherited set (taskset -c), whole process, median of N runs, on a generated
#   tree of about 500,000 entries.
#
# Usage: bench/main/bench_roles.sh [--tree DIR] [--runs N] EXE [EXE...]
#        (defaults: $TMPDIR/vorlisk-bench-roles-tree, 5 runs)
# The tree is generated only into a folder this script made (it carries the
# marker file .vorlisk-bench-roles-tree) or a new one; any other folder is refused.
set -euo pipefail
tree=${TMPDIR:-/tmp}/vorlisk-bench-roles-tree
runs=5
exes=()
while [ $# -gt 0 ]; do
  case $1 in
    --tree) tree=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) exes+=("$1"); shift ;;
  esac
done
if [ ${#exes[@]} -eq 0 ]; then
  echo "usage: $0 [--tree DIR] [--runs N] EXE [EXE...]" >&2
  exit 2
fi
for tool in /usr/bin/time sha256sum fdfind taskset python3 bc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
# The first two processors of the set this script was started with (under
# "taskset -c 4-7", 4,5): a pinned run never uses processors it was not given.
pin2=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
echo "pinned runs use processors $pin2 (inherited: $(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))'))"

marker=$tree/.vorlisk-bench-roles-tree
if [ -e "$tree" ] && [ ! -e "$marker" ]; then
  echo "refusing $tree: it exists and was not made by this script (no $marker)" >&2
  exit 2
fi
if [ ! -e "$marker" ]; then
  echo "generating $tree (500 folders x 10 sub-folders x 100 files)"
  python3 - "$tree" <<'EOF'
import os, sys
root = sys.argv[1]
os.makedirs(root)
for a in range(500):
    for b in range(10):
        d = os.path.join(root, f"d{a:03}", f"s{b}")
        os.makedirs(d)
        for c in range(100):
            with open(os.path.join(d, f"file{c:03}.{('txt', 'dat', 'log', 'bin')[c % 4]}"), "wb") as f:
                f.write(b"x" * (c % 7))
open(os.path.join(root, ".vorlisk-bench-roles-tree"), "w").close()
EOF
fi
entries=$(find "$tree" | wc -l)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'abc' > "$work/three"

# median of the numbers on standard input
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# wall seconds of one run of the command
wall() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f\n", e - s }'; }
# peak resident KiB of one run of the command
peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'; }
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }

echo "load: $(uptime)"
echo "tree: $tree, $entries entries; $runs runs each"
sha_wall=$(for i in $(seq "$runs"); do wall sha256sum "$work/three"; done | median)
sha_kib=$(peak_kib sha256sum "$work/three")
fd_wall=$(for i in $(seq "$runs"); do wall taskset -c "$pin2" fdfind -HI -u . "$tree"; done | median)
printf '%-16s %10s s  %8s KiB peak\n' "sha256sum" "$sha_wall" "$sha_kib"
printf "%-16s %10s s  (taskset -c $pin2, whole tree)\n" "fdfind -HI -u" "$fd_wall"

for exe in "${exes[@]}"; do
  echo "== $exe"
  hash_wall=$(for i in $(seq "$runs"); do wall "$exe" --hash "$work/three"; done | median)
  hash_kib=$(peak_kib "$exe" --hash "$work/three")
  ratio=$(echo "$hash_wall / $sha_wall" | bc -l)
  printf '  --hash 3 bytes   %10s s  (%.2fx sha256sum: %s)  %8s KiB peak (%s)\n' "$hash_wall" "$ratio" \
    "$(verdict "$(echo "$ratio <= 2" | bc -l)")" "$hash_kib" "$(verdict "$(echo "$hash_kib < 16384" | bc -l)")"

  sock=$work/run/helper.sock
  rm -rf "$work/run"
  "$exe" --service-console --socket "$sock" >"$work/console.out" 2>&1 &
  pid=$!
  for i in $(seq 600); do [ -S "$sock" ] && break; sleep 0.1; done
  sleep 1  # idle
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  libs=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u | wc -l)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  printf '  --service-console idle: %s KiB resident (%s), %s libraries mapped (%s)\n' "$rss" \
    "$(verdict "$(echo "$rss < 16384" | bc -l)")" "$libs" "$(verdict "$(echo "$libs < 60" | bc -l)")"

  # Whole process, and the scanner's own elapsed time from its statistics line:
  # the difference is start-up, index build and printing.
  : >"$work/bench.times"
  for i in $(seq "$runs"); do
    s=$(date +%s.%N)
    taskset -c "$pin2" "$exe" --bench "$tree" >"$work/bench.out" 2>&1
    e=$(date +%s.%N)
    scan_ms=$(sed -n 's/^\[[A-Z]*\] .* in \([0-9]*\) ms .*/\1/p' "$work/bench.out" | head -1)
    awk -v s="$s" -v e="$e" -v m="${scan_ms:-0}" 'BEGIN { printf "%.4f %.4f\n", e - s, m / 1000 }' >>"$work/bench.times"
  done
  bench_wall=$(awk '{ print $1 }' "$work/bench.times" | median)
  scan_wall=$(awk '{ print $2 }' "$work/bench.times" | median)
  printf '  --bench tree     %10s s whole process (%.2fx fdfind, both pinned to 2 processors); scanner %s s, the rest %.4f s\n' \
    "$bench_wall" "$(echo "$bench_wall / $fd_wall" | bc -l)" "$scan_wall" "$(echo "$bench_wall - $scan_wall" | bc -l)"
done
