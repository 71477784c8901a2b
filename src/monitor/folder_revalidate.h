// Keeping a folder location current without any watch: rounds over its
// folders, one status call each, and a re-list (monitor/folder_refresh.h) of
// the folders whose last write or status change is not older than the start of
// the round before (the first round: the time the index was read). So a name
// created, removed or renamed anywhere in the location is in the index after at
// most two rounds; what changes inside a file without a change of its folder is
// not seen. The rounds pace themselves to a share of one processor, measured
// on the pass's own thread, and sleep between rounds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/folder_refresh.h"
#include "monitor/volume_monitor.h"

namespace vorlisk {

struct RevalidatePacing {
  // The share of one processor that the pass may take, its status calls and
  // re-lists together; kept well below 1%.
  double processor_share = 0.004;
  // The shortest time from the start of one round to the start of the next.
  std::chrono::milliseconds min_round{10'000};
  // Folders checked between two looks at the processor time.
  uint32_t chunk_folders = 512;
  // Times are compared with this margin, for file systems whose clock runs
  // coarse or a little apart from the wall clock.
  std::chrono::milliseconds margin{2'000};
};

struct RevalidateRound {
  uint64_t round = 0;            // 1 for the first
  uint64_t folders_checked = 0;
  uint64_t folders_listed = 0;   // re-listed (walks of new subfolders included)
  uint64_t changes = 0;          // applied in this round
  std::chrono::nanoseconds processor{0};  // the pass's processor time in this round
  std::chrono::milliseconds wall{0};      // from the round's start to its end
};

struct RevalidateHooks {
  // After each round (on the pass's thread).
  std::function<void(const RevalidateRound&)> round_done;
  // The planned time between the starts of two rounds, whenever it changes.
  std::function<void(std::chrono::milliseconds)> period;
};

// The live folders of an index with their full paths (as a walk forms them)
// and their recorded last-write times, the root 5 first (time 0); a folder
// whose chain of parents breaks is left out. Kept per generation: a list that
// is current already is not read again.
struct IndexFolders {
  static constexpr size_t NO_PARENT = SIZE_MAX;
  uint64_t generation = 0;
  bool valid = false;
  std::vector<Frn> frns;
  std::vector<std::string> paths;
  std::vector<int64_t> mtimes;
  std::vector<size_t> parents;     // the parent's place in this list (NO_PARENT for the root)
  std::vector<size_t> name_starts;  // where the folder's own name starts in its path
};
// Fills `list` from the location's index; false when the location is gone.
bool read_index_folders(MonitoredVolume& volume, IndexFolders& list);

// The times of every folder of `list` (nothing for one that cannot be read),
// in its order: each folder is looked at relative to its open parent, the
// parents shared out among a few threads at the caller's priority (one status
// call per folder, which a user waits for).
// Stops early (the rest left empty) once `stop` is raised.
std::vector<std::optional<FolderTimes>> read_folder_times(const IndexFolders& list, const Platform& platform,
                                                          const std::atomic<bool>& stop);

struct ReconcileResult {
  uint64_t folders_changed = 0;  // folders whose times said they changed
  uint64_t folders_listed = 0;
  uint64_t changes = 0;
  bool gone = false;
  // From the start until the folders that changed were applied (the names
  // current), and until the end (sizes and times of every file current too).
  std::chrono::milliseconds names_current{0};
  std::chrono::milliseconds all_current{0};
};

// Brings an index read at `since_ms` current at once: every folder whose last
// write or status change is not older than that (less `margin`), or whose last
// write differs from the index's, is listed again first; then every other
// folder, for the sizes and times of its files. Announces when done. Runs on
// the caller's thread, at its priority, which is what its work under the
// volumes lock keeps a search waiting for; the folders' times and the changed
// folders (the names a user waits for) are read at that priority too, the
// files of the others on threads in background mode, as a walk's.
ReconcileResult reconcile_folders(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& env,
                                  int64_t since_ms, std::chrono::milliseconds margin = std::chrono::seconds{2});

// Runs rounds until the job's stop flag is raised or the location is gone.
// `since_ms` (wall clock, ms since 1970) is when the index was read: the first
// round re-lists every folder changed since then. Runs on the caller's thread in
// background mode.
void revalidate_folders(MonitoredVolume& volume, const MonitorJob& job, const MonitorEnvironment& env,
                        int64_t since_ms, const RevalidatePacing& pacing = {}, const RevalidateHooks& hooks = {});

}  // namespace vorlisk
