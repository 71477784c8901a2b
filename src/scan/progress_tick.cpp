// The percentage and time-left arithmetic of the scan-progress events.
#include "scan/progress_tick.h"

#include <algorithm>
#include <cmath>

#include "common/saturating.h"
#include "json/json_writer.h"

namespace vorlisk {

uint64_t eta_seconds(double elapsed_s, unsigned c) {
  return saturate_u64(std::round(elapsed_s * (100.0 - c) / c));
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
    c = static_cast<unsigned>(std::min<unsigned __int128>(ratio, 99));
    c = std::max<unsigned>(c, estimate.highest);
    estimate.highest = static_cast<uint8_t>(c);
  } else if (pct == PROGRESS_PCT_UNKNOWN) {
    c = PROGRESS_PCT_UNKNOWN;
  } else {
    // A scanner never reports more than 100; keep the shown value in range anyway.
    c = std::max<unsigned>(std::min<unsigned>(pct, 100), estimate.highest);
    estimate.highest = static_cast<uint8_t>(c);
  }
  tick.pct = static_cast<uint8_t>(c);
  tick.est = pct == PROGRESS_PCT_UNKNOWN && c <= 100;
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

}  // namespace vorlisk
