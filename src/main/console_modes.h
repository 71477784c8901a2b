// The console roles of the executable: `--restore` loads every index cache and
// reports its timings, `--hash <path>` prints the content hash of one file, and
// `--bench <target> [walkstd|save|watch|query words]` scans a drive or folder with
// the desktop application's scanners and prints statistics, the largest files
// and, by the third word, saves the cache, follows the drive's change journal or
// times a query. Results go to `out`, error lines to `err`; none of the modes
// creates AppState, writes the application log or touches the settings. Each
// answers the process's exit code: 0, also after an error line.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/console_io.h"
#include "common/result.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "monitor/console_watch.h"
#include "platform/platform.h"

namespace vorlisk {

// What --bench uses of its surroundings: the platform its scans and the watch
// go through, and how long the watch mode follows the drive's journal.
struct BenchEnvironment {
  std::shared_ptr<const Platform> platform = real_platform();  // null: the real one
  std::chrono::milliseconds watch_duration = CONSOLE_WATCH_TIME;
  // Ends a folder's watch early when it answers true (the console's Ctrl+C).
  std::function<bool()> interrupted = {};
};

// The cache files of the platform's data folder, loaded and reported.
int run_restore(ConsoleIo io, const Platform& platform);
int run_hash(const std::string& path, ConsoleIo io, const Platform& platform);
// What a --bench target names: a drive (`folder` empty) or a folder. Blanks
// around it are dropped; the empty target is drive C; a POSIX or Windows path is that folder; one character with a
// colon ("d:") is that drive, and one alone ("c") is the drive when the drive map
// names it; everything else (".", "mine", "x", "../up") is a folder below the
// working folder, with "." and ".." taken out.
struct BenchTarget {
  char32_t letter = U'C';
  std::optional<std::string> folder;
};
Result<BenchTarget> bench_target(const std::string& target, const Platform& platform);

// `words` are the arguments after --bench: the target first (never empty here).
int run_bench(const std::vector<std::string>& words, ConsoleIo io, const BenchEnvironment& env = {});

// The bench's statistics line and largest files for an index (steps shared by
// every target kind).
void print_bench_statistics(const VolumeIndex& index, ConsoleIo io);
// The timed query of the bench: parse, warm-up run, timed run, the first ten hits.
void print_timed_query(const VolumeIndex& index, const std::string& query, ConsoleIo io);

}  // namespace vorlisk
