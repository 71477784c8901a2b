// The arithmetic of the scan-progress events: the percentage shown (estimated
// from the previous index of the same root while the scanner cannot tell), which
// never goes down within one scan, the estimate of the seconds left, and the
// event's payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/scan_progress.h"

namespace vorlisk {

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

}  // namespace vorlisk
