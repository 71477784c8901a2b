#!/usr/bin/env bash
# The EXT4 read beside the walk and the peers, on a loop-mounted ext4 image of
# generated entries: `vorlisk --bench MNT` as root (the EXT4 read) and as an
# unprivileged account (the walk), `fdfind -HI -u . MNT`, `du -s MNT` and
# `gdu -n -p MNT`, each as a whole process, median of RUNS, cold (page cache
# dropped before each run) and warm, on all processors and pinned to two
# (taskset -c 0,1). Targets of the EXT4 read, printed with met/MISSED: cold at
# most a quarter of fdfind's time, warm at most half of fdfind's on all
# processors and at most fdfind's pinned to two.
#
# Usage: bench_ext4 [ENTRIES] [RUNS]   (defaults 1,000,000 entries, 3 runs;
#        VORLISK_BENCH_SMOKE=1: 20,000 entries, 1 run). VORLISK_EXE names the
#        program (default: the build tree's). Needs root (loop device, mount,
#        dropping caches); without it the run is skipped. The image is mounted
#        in a mount namespace of its own and its loop device detached at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vorlisk=${VORLISK_EXE:-$here/../../src/main/vorlisk}
entries=${1:-1000000}
runs=${2:-3}
if [ "${VORLISK_BENCH_SMOKE:-}" = 1 ]; then
  entries=20000
  runs=1
fi
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the EXT4 read, the loop mount and dropping caches need root"
  exit 0
fi
for tool in fdfind du gdu taskset mke2fs losetup unshare setpriv python3 mount; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
[ -x "$vorlisk" ] || { echo "no vorlisk at $vorlisk" >&2; exit 2; }

work=$(mktemp -d)
loop=""
cleanup() {
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Inodes for every entry; room for the folders and the few bytes of the files.
size_mib=$(( entries / 256 + 256 ))
truncate -s "${size_mib}M" "$work/image"
mke2fs -q -F -t ext4 -N $(( entries + 10000 )) "$work/image"
loop=$(losetup --find --show "$work/image")
mkdir -p "$work/mnt"
chmod 755 "$work"

unshare --mount --propagation private bash -s -- "$loop" "$work/mnt" "$entries" "$runs" "$vorlisk" <<'EOF'
set -euo pipefail
loop=$1 mnt=$2 entries=$3 runs=$4 vorlisk=$5
mount "$loop" "$mnt"
python3 - "$mnt" "$entries" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
made = 0
a = 0
while made < total:
    top = os.path.join(root, f"d{a // 100:04}", f"s{a % 100:02}")
    os.makedirs(top, exist_ok=True)
    made += 1 if a % 100 else 2
    for c in range(min(100, total - made)):
        with open(os.path.join(top, f"file{c:03}.{('txt', 'dat', 'log', 'bin')[c % 4]}"), "wb") as f:
            f.write(b"x" * (c % 7) * 1000)
    made += min(100, total - made)
    a += 1
PY
chmod -R a+rX "$mnt"
sync
listed=$(fdfind -HI -u . "$mnt" | wc -l)
echo "ext4 image of $listed entries (fdfind's count), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"

now() { date +%s.%N; }
# one_run PINNED COLD COMMAND...: the wall time of one whole run.
one_run() {
  local pinned=$1 cold=$2; shift 2
  if [ "$cold" = 1 ]; then
    sync
    echo 3 > /proc/sys/vm/drop_caches
  fi
  local start end
  start=$(now)
  if [ "$pinned" = 1 ]; then taskset -c 0,1 "$@" >/dev/null 2>&1; else "$@" >/dev/null 2>&1; fi
  end=$(now)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
timed() {  # timed PINNED COLD COMMAND...
  local pinned=$1 cold=$2; shift 2
  [ "$cold" = 1 ] || "$@" >/dev/null 2>&1 || true  # warm: the cache filled first
  for _ in $(seq "$runs"); do one_run "$pinned" "$cold" "$@"; done | median
}

label=$("$vorlisk" --bench "$mnt" 2>/dev/null | grep -o '^\[[A-Z0-9]*\]' | head -1)
walk_label=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$vorlisk" --bench "$mnt" 2>/dev/null |
             grep -o '^\[[A-Z0-9]*\]' | head -1)
echo "vorlisk --bench as root: $label; as an unprivileged account: $walk_label"

verdict() { if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo met; else echo MISSED; fi; }
for cold in 1 0; do
  for pinned in 0 1; do
    state=$([ "$cold" = 1 ] && echo cold || echo warm)
    cpus=$([ "$pinned" = 1 ] && echo "taskset -c 0,1" || echo "all processors")
    ext4=$(timed "$pinned" "$cold" "$vorlisk" --bench "$mnt")
    walk=$(timed "$pinned" "$cold" setpriv --reuid=65534 --regid=65534 --clear-groups "$vorlisk" --bench "$mnt")
    fd=$(timed "$pinned" "$cold" fdfind -HI -u . "$mnt")
    du_s=$(timed "$pinned" "$cold" du -s "$mnt")
    gdu_s=$(timed "$pinned" "$cold" gdu -n -p "$mnt")
    echo "-- $state, $cpus (median of $runs, whole process, seconds)"
    printf '  %-28s %8s\n' "vorlisk --bench $label" "$ext4" "vorlisk --bench $walk_label" "$walk" \
      "fdfind -HI -u" "$fd" "du -s" "$du_s" "gdu -n -p" "$gdu_s"
    if [ "$cold" = 1 ]; then
      bound=$(echo "$fd / 4" | bc -l)
      printf '  EXT4 at most a quarter of fdfind (%.3f s): %s\n' "$bound" "$(verdict "$ext4" "$bound")"
    elif [ "$pinned" = 0 ]; then
      bound=$(echo "$fd / 2" | bc -l)
      printf '  EXT4 at most half of fdfind (%.3f s): %s\n' "$bound" "$(verdict "$ext4" "$bound")"
    else
      printf '  EXT4 at most fdfind (%.3f s): %s\n' "$fd" "$(verdict "$ext4" "$fd")"
    fi
  done
done
EOF
