#!/usr/bin/env bash
# The BTRFS read beside the walk and fdfind, on a loop-mounted btrfs image
# holding a copy of a folder (default /usr): `vorlisk --bench MNT` as root
# (the BTRFS read) and as an unprivileged account (the walk) and
# `fdfind -HI -u . MNT`, each as a whole process, median of RUNS, cold (page
# cache dropped before each run) and warm, on all processors and pinned to two
# (taskset -c with the first two processors of the inherited set). Targets of
# the BTRFS read, printed with met/MISSED: cold at most half of the walk's
# time and faster than fdfind; warm at most 0.6 of fdfind's.
#
# Usage: bench_btrfs [FOLDER] [RUNS]   (defaults /usr, 3 runs;
#        VORLISK_BENCH_SMOKE=1: a generated folder of 20,000 entries, 1 run).
#        The copy is made through the kernel onto the mounted image with
#        zstd compression, so that a copy of /usr takes about half its size
#        on disk. Each figure is printed with the 1-minute load average of
#        /proc/loadavg taken right after it. VORLISK_EXE names the program
#        (default: the build tree's). Needs root (loop device, mount, dropping
#        caches); without it the run is skipped. The image is mounted in a
#        mount namespace of its own and its loop device detached at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vorlisk=${VORLISK_EXE:-$here/../../src/main/vorlisk}
source=${1:-/usr}
runs=${2:-3}
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the BTRFS read, the loop mount and dropping caches need root"
  exit 0
fi
for tool in fdfind taskset mkfs.btrfs losetup unshare setpriv python3 mount bc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
[ -x "$vorlisk" ] || { echo "no vorlisk at $vorlisk" >&2; exit 2; }
pin2=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
echo "pinned runs use processors $pin2 (inherited: $(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))'))"

work=$(mktemp -d)
loop=""
cleanup() {
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ "${VORLISK_BENCH_SMOKE:-}" = 1 ]; then
  runs=1
  source="$work/generated"
  python3 - "$source" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(200):
    top = os.path.join(root, f"d{a // 20:02}", f"s{a % 20:02}")
    os.makedirs(top, exist_ok=True)
    for c in range(99):
        with open(os.path.join(top, f"file{c:03}.dat"), "wb") as f:
            f.write(b"x" * (c % 7) * 1000)
PY
fi
source=$(cd "$source" && pwd)
# Room for the copy held compressed (at most its size), and the file system's own.
size_mib=$(( $(du -sxk "$source" | cut -f1) / 1024 + 1024 ))
free_mib=$(( $(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1024 ))
[ $(( size_mib / 2 )) -lt $(( free_mib - 8192 )) ] || {
  echo "a copy of $source may need $(( size_mib / 2 )) MiB; $free_mib MiB are free where the image goes" >&2; exit 2; }
truncate -s "${size_mib}M" "$work/image"
mkfs.btrfs -q -f "$work/image" >/dev/null
loop=$(losetup --find --show "$work/image")
mkdir -p "$work/mnt"
chmod 755 "$work"

unshare --mount --propagation private bash -s -- "$loop" "$work/mnt" "$runs" "$vorlisk" "$source" "$pin2" <<'EOF_NS'
set -euo pipefail
loop=$1 mnt=$2 runs=$3 vorlisk=$4 source=$5 pin2=$6
mount -o compress-force=zstd:1 "$loop" "$mnt"
cp -a --reflink=never "$source/." "$mnt/"
chmod -R a+rX "$mnt"
sync
listed=$(fdfind -HI -u . "$mnt" | wc -l)
echo "btrfs image of a copy of $source, $listed entries (fdfind's count), $(du -sx --block-size=1M "$mnt" | cut -f1) MiB as du counts them, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"

now() { date +%s.%N; }
one_run() {  # one_run PINNED COLD COMMAND...: the wall time of one whole run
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
walk=(setpriv --reuid=65534 --regid=65534 --clear-groups "$vorlisk" --bench "$mnt")

label=$("$vorlisk" --bench "$mnt" 2>/dev/null | grep -o '^\[[A-Z0-9]*\]' | head -1)
walk_label=$("${walk[@]}" 2>/dev/null | grep -o '^\[[A-Z0-9]*\]' | head -1)
echo "vorlisk --bench as root: $label; as an unprivileged account: $walk_label"
[ "$label" = "[BTRFS]" ] || echo "the read as root is not BTRFS: $("$vorlisk" --bench "$mnt" 2>&1 | head -3)"

verdict() { if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo met; else echo MISSED; fi; }
for cold in 1 0; do
  for pinned in 0 1; do
    state=$([ "$cold" = 1 ] && echo cold || echo warm)
    cpus=$([ "$pinned" = 1 ] && echo "taskset -c $pin2" || echo "all processors")
    read -r read_s read_load < <(timed "$pinned" "$cold" "$vorlisk" --bench "$mnt")
    read -r walk_s walk_load < <(timed "$pinned" "$cold" "${walk[@]}")
    read -r fd fd_load < <(timed "$pinned" "$cold" fdfind -HI -u . "$mnt")
    echo "-- $state, $cpus (median of $runs, whole process, seconds; 1-minute load after each)"
    printf '  %-28s %8s   load %s\n' "vorlisk --bench $label" "$read_s" "$read_load" \
      "vorlisk --bench $walk_label" "$walk_s" "$walk_load" "fdfind -HI -u" "$fd" "$fd_load"
    if [ "$cold" = 1 ]; then
      bound=$(echo "$walk_s / 2" | bc -l)
      printf '  BTRFS at most half of the walk (%.3f s): %s (load %s)\n' "$bound" "$(verdict "$read_s" "$bound")" "$read_load"
      printf '  BTRFS faster than fdfind (%.3f s): %s (load %s)\n' "$fd" "$(verdict "$read_s" "$fd")" "$read_load"
    else
      bound=$(echo "$fd * 0.6" | bc -l)
      printf '  BTRFS at most 0.6 of fdfind (%.3f s): %s (load %s)\n' "$bound" "$(verdict "$read_s" "$bound")" "$read_load"
    fi
  done
done
EOF_NS
