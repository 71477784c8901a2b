#!/usr/bin/env bash
# The long soak of the live index: the random-change tests of the change feed,
# each run of 10,000 changes ending equal to a fresh scan, with SEEDS seeds
# directly (tmpfs and ext4) and HELPER_SEEDS runs through the helper (one tree
# that each run goes on changing). Prints each test's outcome and the failing
# seeds (VORLISK_FEED_SEED=N runs one again), with the 1-minute load average.
#
# Usage: bench_feed_soak [SEEDS] [HELPER_SEEDS]   (defaults 50 and 20;
#        VORLISK_BENCH_SMOKE=1: 1 and 1). Needs root (the feed, mounts, other
#        accounts in an /etc of the run's own); without it the run is skipped.
#        The test programs come from this build tree (VORLISK_BUILD_DIR: another).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "${VORLISK_BUILD_DIR:-$here/../..}" && pwd)
seeds=${1:-50}
helper_seeds=${2:-20}
if [ "${VORLISK_BENCH_SMOKE:-}" = 1 ]; then seeds=1; helper_seeds=1; fi
if [ "$(id -u)" != 0 ]; then echo "bench_feed_soak: skipped (needs root)"; exit 0; fi
direct=$tree/tests/monitor/test_monitor_folder_feed_live_test
helper=$tree/tests/service/test_service_helper_folder_feed_test
source_root=$(cd "$here" && git rev-parse --show-toplevel 2>/dev/null || true)
private_etc=${source_root:+$source_root/tests/support/private_etc.sh}
failed=0
soak() {  # soak NAME SEEDS COMMAND...
  local name=$1 count=$2; shift 2
  local start out
  start=$(date +%s)
  out=$(VORLISK_FEED_SEEDS=$count "$@" 2>&1)
  local code=$?
  echo "$out" | grep -E '^seed |FAILED  \]' || true
  echo "$name: $count seed(s) in $(( $(date +%s) - start )) s, $([ $code = 0 ] && echo all equal || echo SOME DIFFER) (load $(cut -d' ' -f1 /proc/loadavg))"
  [ $code = 0 ] || failed=1
}
if [ -x "$direct" ]; then
  soak direct "$seeds" "$direct" --gtest_filter='*RandomChangesEqualAFreshScan*'
else
  echo "bench_feed_soak: no $direct in this build tree"
fi
if [ -x "$helper" ] && [ -n "$private_etc" ] && [ -x "$private_etc" ]; then
  soak helper "$helper_seeds" "$private_etc" "$helper" --gtest_filter='*AMembersLocationStaysEqualToItsOwnFreshScan*'
else
  echo "bench_feed_soak: no $helper (or tests/support/private_etc.sh) here"
fi
exit $failed
