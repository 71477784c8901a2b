// The progress cell of one running scan. The scanner writes it, the scan-progress
// emitter (or the helper's progress sender) reads it on another thread; each
// field is stored and loaded whole, with no ordering between fields. Holders
// share it through a std::shared_ptr; scanners take it by reference.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorlisk {

inline constexpr uint8_t PROGRESS_PCT_UNKNOWN = 255;

struct ScanProgress {
  std::atomic<uint64_t> entries{0};                  // entries found so far
  std::atomic<uint8_t> pct{PROGRESS_PCT_UNKNOWN};    // 0..100, 255 while the scanner cannot tell
  std::atomic<uint8_t> phase{0};                     // 0 reading, 1 building the index
  // Raised by a holder that no longer wants the scan's result: a read that
  // runs in a process of its own (the EXT4 read) ends it and fails.
  std::atomic<bool> cancel{false};
};

}  // namespace vorlisk
