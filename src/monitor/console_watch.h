// The console's journal watch: follows a scanned drive's change journal for a
// while (15 s) from the position read before the scan, so the changes made
// during the scan are included, and prints every change that altered the index.
// The index belongs to the caller's thread alone; no lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // A folder's watch: when its scan began (wall clock, ms since 1970), so the
  // changes made while it ran are included; 0: the index's reading time.
  int64_t scan_began_ms = 0;
  // A folder's watch ends early when this answers true (the console's Ctrl+C).
  std::function<bool()> interrupted = {};
  // How often the folder checks go over the folders (where no feed starts).
  std::chrono::milliseconds check_round{1000};
};

// Needs `index.journal`. Prints "Watching {}: for 15 s — create/rename/delete files
// now...", then "  {line}" per applied change on `out`; answers the number of
// changes applied. Errors, already printed on `err`: "ERROR: {}" (the volume does
// not open), "watch error: {}" (a journal read failed).
Result<uint64_t> watch_journal_console(VolumeIndex& index, char letter, std::ostream& out, std::ostream& err,
                                       const ConsoleWatchEnvironment& env = {});

// The watch of a folder index (a POSIX root) on Linux: follows the change feed
// of the file system it lies on where this process may mark one (as root), else
// the folder checks at `check_round`; first brings the index current with what
// changed since the scan began. Prints "Watching {root}: for 15 s — ..." once
// it follows, then "  {line}" per applied change on `out`, each as it is
// applied; the feed's own lines (why it is off) go to the platform's lines.
// Answers the number of change lines printed.
uint64_t watch_folder_console(VolumeIndex& index, std::ostream& out, const ConsoleWatchEnvironment& env = {});

}  // namespace vorlisk
