#!/usr/bin/env bash
# Console start-up: for each vorlisk executable given (for example one built
# before and one after a change), the shared objects that `vorlisk --hash` of a
# 3-byte file loads (the loader's own LD_DEBUG=files log, the objects it needs
# at the start and any it opens later) and its median wall time beside
# `sha256sum` of the same file, one run of each in turn; and the libraries an
# idle `--service-console` maps. Targets: at most 12 objects, at most 3x the
# time of sha256sum. The machine's load average is printed with the figures.
#
# Usage: bench/main/bench_startup.sh [--runs N] EXE [EXE...]   (default 21 runs)
set -euo pipefail
runs=21
exes=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    *) exes+=("$1"); shift ;;
  esac
done
if [ ${#exes[@]} -eq 0 ]; then
  echo "usage: $0 [--runs N] EXE [EXE...]" >&2
  exit 2
fi
for tool in sha256sum bc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'abc' > "$work/three"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN { printf "%.5f\n", e - s }'; }
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "load average before: $(loadavg); $runs runs each, interleaved"
: >"$work/sha"
for k in "${!exes[@]}"; do : >"$work/exe$k"; done
for i in $(seq "$runs"); do
  wall sha256sum "$work/three" >>"$work/sha"
  for k in "${!exes[@]}"; do wall "${exes[$k]}" --hash "$work/three" >>"$work/exe$k"; done
done
sha_wall=$(median <"$work/sha")
printf '%-40s %9s s  (load average %s)\n' "sha256sum of 3 bytes" "$sha_wall" "$(loadavg)"
for k in "${!exes[@]}"; do
  exe=${exes[$k]}
  echo "== $exe"
  objects=$(LD_DEBUG=files "$exe" --hash "$work/three" 2>&1 >/dev/null | sed -n 's/.*file=\([^ \t]*\).*/\1/p' | sort -u | wc -l)
  curl=$(LD_DEBUG=files "$exe" --hash "$work/three" 2>&1 >/dev/null | sed -n 's/.*file=\([^ \t]*\).*/\1/p' | sort -u | grep -c curl || true)
  hash_wall=$(median <"$work/exe$k")
  ratio=$(echo "$hash_wall / $sha_wall" | bc -l)
  printf '  --hash 3 bytes: %3d shared objects loaded, %d of libcurl (at most 12: %s)\n' "$objects" "$curl" \
    "$(verdict "$(echo "$objects <= 12" | bc -l)")"
  printf '  --hash 3 bytes: %9s s, %.2fx sha256sum (at most 3x: %s)  (load average %s)\n' "$hash_wall" "$ratio" \
    "$(verdict "$(echo "$ratio <= 3" | bc -l)")" "$(loadavg)"
  sock=$work/run/helper.sock
  rm -rf "$work/run"
  "$exe" --service-console --socket "$sock" >"$work/console.out" 2>&1 &
  pid=$!
  for i in $(seq 600); do [ -S "$sock" ] && break; sleep 0.1; done
  libs=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u | wc -l)
  curl_libs=$(awk '$6 ~ /libcurl/ { print $6 }' "/proc/$pid/maps" | sort -u | wc -l)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  printf '  --service-console: %d shared objects mapped, %d of libcurl\n' "$libs" "$curl_libs"
done
