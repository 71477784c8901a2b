// The scan-progress emitter and its percentage and time-left arithmetic.
#include "main/scan_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "json/json_writer.h"
#include "main/runtime.h"
#include "platform/roots.h"

namespace vorlisk {

// At 25 percent after 30 s this gives 30 × 75 / 25 = 90. A `c` of 0 divides by zero as a double:
// infinity saturates below, and 0 / 0 is not a number and gives 0.
uint64_t eta_seconds(double elapsed_s, unsigned c) {
  double eta = std::round(elapsed_s * (100.0 - c) / c);
  if (!(eta > 0)) return 0;  // negative, zero or not a number
  // 2^64 as a double: every double below it converts exactly.
  if (eta >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // Both ends are cut off before this cast because converting a double outside the range of
  // uint64_t is undefined.
  return static_cast<uint64_t>(eta);
}

ProgressTick compute_progress_tick(ProgressEstimate& estimate, uint64_t entries, uint8_t pct,
                                   uint8_t phase, double elapsed_s) {
  ProgressTick tick;
  tick.entries = entries;
  tick.phase = phase;
  unsigned c;
  if (pct == PROGRESS_PCT_UNKNOWN && estimate.previous_total > 0) {
    // entries × 100 may not fit 64 bits for absurd counts; 128 bits never wrap.
    unsigned __int128 ratio =
        static_cast<unsigned __int128>(entries) * 100 / estimate.previous_total;
    // The new scan can pass the previous total: 1,200 entries against 1,000 give 120, shown as 99,
    // so an estimate alone never claims completion.
    c = static_cast<unsigned>(std::min<unsigned __int128>(ratio, 99));
    c = std::max<unsigned>(c, estimate.highest);
    estimate.highest = static_cast<uint8_t>(c);
  } else if (pct == PROGRESS_PCT_UNKNOWN) {
    // The marker passes through unchanged and stays out of `highest`, where it would hold up every
    // later percentage.
    c = PROGRESS_PCT_UNKNOWN;
  } else {
    // A scanner never reports more than 100; keep the shown value in range anyway.
    c = std::max<unsigned>(std::min<unsigned>(pct, 100), estimate.highest);
    estimate.highest = static_cast<uint8_t>(c);
  }
  tick.pct = static_cast<uint8_t>(c);
  tick.est = pct == PROGRESS_PCT_UNKNOWN && c <= 100;
  // A small percentage or a short run makes the projection jumpy, so none is given there; 10 s at
  // 20 percent gives 40.
  if (phase == 0 && c >= 3 && c <= 99 && elapsed_s >= 3.0) tick.eta_s = eta_seconds(elapsed_s, c);
  return tick;
}

std::string scan_progress_payload(const ProgressTick& tick, std::string_view root) {
  std::string out;
  JsonObjectWriter obj(out);
  write_u64_field(obj, "entries", tick.entries);
  write_bool_field(obj, "est", tick.est);
  write_opt_u64_field(obj, "eta_s", tick.eta_s);
  write_u32_field(obj, "pct", tick.pct);
  write_u32_field(obj, "phase", tick.phase);
  write_string_field(obj, "root", root);
  end_json_object(obj);
  return out;
}

namespace {

// Answers 0 both for a root without an index and for an empty one, so either way the emitter asks
// again on its next tick with an unknown percentage.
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
  const auto start = std::chrono::steady_clock::now();
  ProgressEstimate estimate;
  while (!stop.load()) {
    // Three separate relaxed loads: one tick may pair a new entry count with a slightly older
    // percentage or phase.
    uint64_t entries = cell.entries.load(std::memory_order_relaxed);
    uint8_t pct = cell.pct.load(std::memory_order_relaxed);
    uint8_t phase = cell.phase.load(std::memory_order_relaxed);
    // Once found, the total is kept for the whole scan, so the divisor stays fixed and the volumes
    // lock is not taken again.
    if (pct == PROGRESS_PCT_UNKNOWN && estimate.previous_total == 0) {
      estimate.previous_total = previous_total_of(app.state(), root);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    double elapsed_s = std::chrono::duration<double>(elapsed).count();
    ProgressTick tick = compute_progress_tick(estimate, entries, pct, phase, elapsed_s);
    (void)app.emit_event("scan-progress", scan_progress_payload(tick, root));
    // Sleeps in slices so that a finished scan's emitter ends soon after its flag
    // is raised; the ticks keep their period.
    const auto next = std::chrono::steady_clock::now() + period;
    while (!stop.load()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(next - now, std::chrono::milliseconds(20)));
    }
  }
}

// The closure owns the root, the cell and the flag, and the emitter runs inside it, so the
// references it receives stay valid until it returns. It uses the handle passed to the thread, not
// the caller's `app`.
void spawn_scan_progress(const AppHandle& app, std::string root, std::shared_ptr<ScanProgress> cell,
                         SharedFlag stop, std::chrono::milliseconds period) {
  app.spawn_background([root = std::move(root), cell = std::move(cell), stop = std::move(stop),
                        period](AppHandle own) { scan_progress_emitter(own, root, *cell, *stop, period); });
}

}  // namespace vorlisk
