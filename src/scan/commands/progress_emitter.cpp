// The scan-progress emitter thread.
#include "scan/commands/progress_emitter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "app/runtime.h"
#include "index/roots.h"

namespace vorlisk {

namespace {

// Walks the volumes under their lock and adds the files and folders of the first index whose root
// equals `root`. A root that is not indexed gives 0, which the emitter reads as no total yet.
uint64_t previous_total_of(AppState& state, std::string_view root) {
  auto volumes = state.volumes.lock();
  for (const auto& [id, index] : *volumes) {
    if (roots_equal(index.root, root)) return index.files + index.dirs;
  }
  return 0;
}

}  // namespace

void scan_progress_emitter(const AppHandle& app, const std::string& root, const ScanProgress& cell,
                           const std::atomic<bool>& stop, std::chrono::milliseconds period) {
  const Clock& clock = app.clock();
  const Stopwatch start(clock);
  ProgressEstimate estimate;
  // The flag is tested before the first tick, so a scan that stops before this thread runs sends
  // no event.
  while (!stop.load()) {
    // The three relaxed loads are separate, so one tick may mix values from slightly different
    // moments.
    uint64_t entries = cell.entries.load(std::memory_order_relaxed);
    uint8_t pct = cell.pct.load(std::memory_order_relaxed);
    uint8_t phase = cell.phase.load(std::memory_order_relaxed);
    // With the percentage unknown, a total of 0 is looked up again each tick, taking the volumes
    // lock; a nonzero one is not.
    if (pct == PROGRESS_PCT_UNKNOWN && estimate.previous_total == 0) {
      estimate.previous_total = previous_total_of(app.state(), root);
    }
    // Fractional seconds: 300 ms gives 0.3.
    double elapsed_s = std::chrono::duration<double>(start.elapsed()).count();
    ProgressTick tick = compute_progress_tick(estimate, entries, pct, phase, elapsed_s);
    (void)app.emit_event("scan-progress", scan_progress_payload(tick, root));
    // A finished scan's emitter ends soon after its flag is raised; the ticks
    // keep their period.
    if (!clock.sleep_unless_stopped(period, stop)) break;
  }
}

Status spawn_scan_progress(const AppHandle& app, std::string root, std::shared_ptr<ScanProgress> cell,
                         SharedFlag stop, std::chrono::milliseconds period) {
  // The closure owns the root, cell and flag because the loop only borrows them and may outlast
  // the caller.
  return app.spawn_background([root = std::move(root), cell = std::move(cell), stop = std::move(stop),
                        period](AppHandle own) { scan_progress_emitter(own, root, *cell, *stop, period); });
}

}  // namespace vorlisk
