// The scan-progress emitter: one thread per running scan that reads the scan's
// progress cell every 300 ms and sends "scan-progress" to the pages, with a
// percentage (estimated from the previous index of the same root while the
// scanner cannot tell) that never goes down within one scan, and an estimate of
// the seconds left.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "index/scan_progress.h"
#include "main/app_state.h"

namespace vorlisk {

class AppHandle;

inline constexpr std::chrono::milliseconds SCAN_PROGRESS_PERIOD{300};

// What the emitter keeps from tick to tick.
struct ProgressEstimate {
  uint64_t previous_total = 0;  // files + dirs of the previous index of the root; 0 unknown
  uint8_t highest = 0;          // the highest percentage 0..100 shown so far
};

// One "scan-progress" payload's values.
struct ProgressTick {
  uint64_t entries = 0;
  bool est = false;
  std::optional<uint64_t> eta_s;
  uint8_t pct = PROGRESS_PCT_UNKNOWN;
  uint8_t phase = 0;
};

// The percentage shown and the estimate for one reading of the cell, `elapsed_s`
// seconds after the emitter started; updates `estimate.highest`. The caller has
// already looked up `estimate.previous_total` when it was needed.
ProgressTick compute_progress_tick(ProgressEstimate& estimate, uint64_t entries, uint8_t pct,
                                   uint8_t phase, double elapsed_s);

// elapsed × (100 − c) / c, rounded half away from zero, saturated into u64 (not a
// number or negative gives 0).
uint64_t eta_seconds(double elapsed_s, unsigned c);

// {"entries":..,"est":..,"eta_s":..,"pct":..,"phase":..,"root":..} (keys sorted).
std::string scan_progress_payload(const ProgressTick& tick, std::string_view root);

// Starts the emitter on a new detached thread with its own references to the cell
// and the stop flag. The first event goes out as soon as the thread runs, then one
// every `period` until the flag is raised.
void spawn_scan_progress(const AppHandle& app, std::string root, std::shared_ptr<ScanProgress> cell,
                         SharedFlag stop, std::chrono::milliseconds period = SCAN_PROGRESS_PERIOD);
void scan_progress_emitter(const AppHandle& app, const std::string& root, const ScanProgress& cell,
                           const std::atomic<bool>& stop, std::chrono::milliseconds period);

}  // namespace vorlisk
