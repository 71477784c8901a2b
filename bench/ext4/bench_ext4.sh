#!/usr/bin/env bash
# The EXT4 read beside the walk and the peers, on a loop-mounted ext4 image of
# generated entries: `vorlisk --bench MNT` as root (the EXT4 read) and as an
# unprivileged account (the walk), `fdfind -HI -u . MNT`, `du -sx MNT` and
# `gdu -n -p MNT`, each as a whole process, median of RUNS, cold (page cache
# dropped before each run) and warm, on all processors and pinned to two
# (taskset -c with the first two processors of the inherited set). Beside them
# the bare read (ext4_bare_read on the loop device: the inode table and the
# folders' blocks in the sorted parallel read, no index), the machine's limit.
# Targets of the EXT4 read, printed with met/MISSED: cold on all processors
# within 1.3 times the bare read and faster than fdfind; warm on all
# processors at most half of fdfind's time and at most half of the walk's;
# pinned to two, cold at most 0.6 of fdfind's and warm at most half of it;
# its peak memory (the largest process of the run) at most the walk's plus
# the reader's read buffers (8 MiB).
#
# Usage: bench_ext4 [ENTRIES|FOLDER] [RUNS]   (defaults 1,000,000 entries, 3
#        runs; VORLISK_BENCH_SMOKE=1: 20,000 entries, 1 run). Given a FOLDER
#        (such as /usr) the image is a copy of it (mke2fs -d) instead of
#        generated entries. Each figure is printed with the 1-minute load
#        average of /proc/loadavg taken right after it. VORLISK_EXE names the
#        program (default: the build tree's). Needs root (loop device, mount,
#        dropping caches); without it the run is skipped. The image is mounted
#        in a mount namespace of its own and its loop device detached at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vorlisk=${VORLISK_EXE:-$here/../../src/main/vorlisk}
bare=${VORLISK_BARE_EXE:-$here/ext4_bare_read}
entries=${1:-1000000}
runs=${2:-3}
source=""
if [ -d "$entries" ]; then
  source=$(cd "$entries" && pwd)
  entries=0
fi
if [ "${VORLISK_BENCH_SMOKE:-}" = 1 ]; then
  entries=20000
  runs=1
fi
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the EXT4 read, the loop mount and dropping caches need root"
  exit 0
fi
for tool in fdfind du gdu taskset mke2fs losetup unshare setpriv python3 mount /usr/bin/time bc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
[ -x "$vorlisk" ] || { echo "no vorlisk at $vorlisk" >&2; exit 2; }
[ -x "$bare" ] || { echo "no bare read at $bare" >&2; exit 2; }
# The first two processors of the set this script was started with (under
# "taskset -c 4-7", 4,5): a pinned run never uses processors it was not given.
pin2=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
echo "pinned runs use processors $pin2 (inherited: $(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))'))"

work=$(mktemp -d)
loop=""
cleanup() {
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ -n "$source" ]; then
  # A copy of the folder: inodes for its entries, room for its blocks and a
  # fifth more for the file system's own.
  count=$(find "$source" -xdev | wc -l)
  size_mib=$(( $(du -sxk "$source" | cut -f1) * 6 / 5 / 1024 + 512 ))
  free_mib=$(( $(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1024 ))
  [ "$size_mib" -lt $(( free_mib - 8192 )) ] || {
    echo "a copy of $source needs $size_mib MiB; $free_mib MiB are free where the image goes" >&2; exit 2; }
  truncate -s "${size_mib}M" "$work/image"
  mke2fs -q -F -t ext4 -N $(( count + 10000 )) -d "$source" "$work/image"
else
  # Inodes for every entry; room for the folders and the files (six files in
  # seven take one or two 4 KiB blocks: 4.6 KiB a file on average).
  size_mib=$(( entries / 180 + 512 ))
  truncate -s "${size_mib}M" "$work/image"
  mke2fs -q -F -t ext4 -N $(( entries + 10000 )) "$work/image"
fi
loop=$(losetup --find --show "$work/image")
mkdir -p "$work/mnt"
chmod 755 "$work"

unshare --mount --propagation private bash -s -- "$loop" "$work/mnt" "$entries" "$runs" "$vorlisk" "$source" "$pin2" \
  "$bare" <<'EOF'
set -euo pipefail
loop=$1 mnt=$2 entries=$3 runs=$4 vorlisk=$5 source=$6 pin2=$7 bare=$8
mount "$loop" "$mnt"
[ -n "$source" ] || python3 - "$mnt" "$entries" <<'PY'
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
what=$([ -n "$source" ] && echo "a copy of $source" || echo "generated entries")
echo "ext4 image of $what, $listed entries (fdfind's count), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"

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
  if [ "$pinned" = 1 ]; then taskset -c "$pin2" "$@" >/dev/null 2>&1; else "$@" >/dev/null 2>&1; fi
  end=$(now)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { cut -d' ' -f1 /proc/loadavg; }
timed() {  # timed PINNED COLD COMMAND...: the median and the load after it
  local pinned=$1 cold=$2; shift 2
  [ "$cold" = 1 ] || "$@" >/dev/null 2>&1 || true  # warm: the cache filled first
  echo "$(for _ in $(seq "$runs"); do one_run "$pinned" "$cold" "$@"; done | median) $(load)"
}

label=$("$vorlisk" --bench "$mnt" 2>/dev/null | grep -o '^\[[A-Z0-9]*\]' | head -1)
walk_label=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$vorlisk" --bench "$mnt" 2>/dev/null |
             grep -o '^\[[A-Z0-9]*\]' | head -1)
echo "vorlisk --bench as root: $label; as an unprivileged account: $walk_label"

verdict() { if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo met; else echo MISSED; fi; }
# target TEXT VALUE BOUND LOAD: one target's line.
target() { printf '  EXT4 %s (%.3f s): %s (load %s)\n' "$1" "$3" "$(verdict "$2" "$3")" "$4"; }
echo "bare read: $("$bare" "$loop")"
for cold in 1 0; do
  for pinned in 0 1; do
    state=$([ "$cold" = 1 ] && echo cold || echo warm)
    cpus=$([ "$pinned" = 1 ] && echo "taskset -c $pin2" || echo "all processors")
    read -r limit limit_load < <(timed "$pinned" "$cold" "$bare" "$loop")
    read -r ext4 ext4_load < <(timed "$pinned" "$cold" "$vorlisk" --bench "$mnt")
    read -r walk walk_load < <(timed "$pinned" "$cold" setpriv --reuid=65534 --regid=65534 --clear-groups \
                                 "$vorlisk" --bench "$mnt")
    read -r fd fd_load < <(timed "$pinned" "$cold" fdfind -HI -u . "$mnt")
    read -r du_s du_load < <(timed "$pinned" "$cold" du -sx "$mnt")
    read -r gdu_s gdu_load < <(timed "$pinned" "$cold" gdu -n -p "$mnt")
    echo "-- $state, $cpus (median of $runs, whole process, seconds; 1-minute load after each)"
    printf '  %-28s %8s   load %s\n' "bare read (the limit)" "$limit" "$limit_load" \
      "vorlisk --bench $label" "$ext4" "$ext4_load" \
      "vorlisk --bench $walk_label" "$walk" "$walk_load" "fdfind -HI -u" "$fd" "$fd_load" \
      "du -sx" "$du_s" "$du_load" "gdu -n -p" "$gdu_s" "$gdu_load"
    if [ "$pinned" = 0 ] && [ "$cold" = 1 ]; then
      target "within 1.3x the bare read" "$ext4" "$(echo "$limit * 1.3" | bc -l)" "$ext4_load"
      target "faster than fdfind" "$ext4" "$fd" "$ext4_load"
    elif [ "$pinned" = 0 ]; then
      target "at most half of fdfind" "$ext4" "$(echo "$fd / 2" | bc -l)" "$ext4_load"
      target "at most half of the walk" "$ext4" "$(echo "$walk / 2" | bc -l)" "$ext4_load"
    elif [ "$cold" = 1 ]; then
      target "at most 0.6x fdfind" "$ext4" "$(echo "$fd * 0.6" | bc -l)" "$ext4_load"
    else
      target "at most half of fdfind" "$ext4" "$(echo "$fd / 2" | bc -l)" "$ext4_load"
    fi
  done
done
# Peak memory, warm: the largest process of each run (the reader's process or
# the program), in KiB.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
ext4_kib=$(peak "$vorlisk" --bench "$mnt")
walk_kib=$(peak setpriv --reuid=65534 --regid=65534 --clear-groups "$vorlisk" --bench "$mnt")
bound_kib=$(( walk_kib + 8 * 1024 ))
echo "-- peak memory: EXT4 $(( ext4_kib / 1024 )) MiB, walk $(( walk_kib / 1024 )) MiB"
echo "  EXT4 at most the walk's plus the read buffers ($(( bound_kib / 1024 )) MiB):" \
  "$([ "$ext4_kib" -le "$bound_kib" ] && echo met || echo MISSED) (load $(load))"
EOF
