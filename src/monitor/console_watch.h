// The console's journal watch: follows a scanned drive's change journal for a
// while (15 s) from the position read before the scan, so the changes made
// during the scan are included, and prints every change that altered the index.
// The index belongs to the caller's thread alone; no lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <iosfwd>

#include "common/result.h"
#include "index/volume_index.h"
#include "platform/platform.h"
#include "platform/clock.h"
#include "platform/volume.h"

namespace vorlisk {

inline constexpr std::chrono::milliseconds CONSOLE_WATCH_TIME{15000};

struct ConsoleWatchEnvironment {
  std::chrono::milliseconds duration = CONSOLE_WATCH_TIME;
  std::shared_ptr<const Platform> platform = real_platform();  // the volume; null: the real one
  std::shared_ptr<const Clock> clock = real_clock();  // null: the real one
};

// Needs `index.journal`. Prints "Watching {}: for 15 s — create/rename/delete files
// now...", then "  {line}" per applied change on `out`; answers the number of
// changes applied. Errors, already printed on `err`: "ERROR: {}" (the volume does
// not open), "watch error: {}" (a journal read failed).
Result<uint64_t> watch_journal_console(VolumeIndex& index, char letter, std::ostream& out, std::ostream& err,
                                       const ConsoleWatchEnvironment& env = {});

}  // namespace vorlisk
