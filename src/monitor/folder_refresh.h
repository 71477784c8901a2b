// Bringing folders of an index current by listing them again: the difference
// between what a folder holds on the disk and what the index holds under it
// becomes the live changes (index/journal_change.h) that the monitor applies,
// with its coalesced "index-update", its exclusions and the marks that a scan
// gives new entries. A new subfolder is walked whole (walk/folder_walk.h); a
// vanished one goes with its subtree. Entries carry what a walk records: the
// on-disk size, the unreadable mark, and a further name of a file already
// counted under another name counts no bytes.
//
// The disk is read without the volumes lock: the index is looked at under the
// lock, the folders are listed, and the changes are applied under the lock
// only when the index has not moved on meanwhile (else the whole is done again).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>

#include "index/volume_index.h"
#include "monitor/volume_monitor.h"

namespace vorlisk {

// What the re-lists of one location remember from call to call: the numbers
// of files of several names whose bytes the index counts already (learned as
// folders are listed; a new name of such a file counts no bytes).
struct RefreshMemory {
  std::unordered_set<uint64_t> counted_inodes;
};

// How the threads of on_folder_threads run: in the platform's background mode,
// as the walk's workers, with the caller waiting for them (it keeps its own
// priority for what it does under the volumes lock, and does the work itself
// only when no thread can start); or at the caller's priority, the caller
// working among them, for the short reads whose result a user waits for.
enum class FolderThreads { background, at_callers_priority };

// Runs `each(k)` for every k below `count` on a few threads, each taking the
// next k as it is free: folders cost a system call per entry, so they overlap
// well. No k is started once `stop` is raised.
void on_folder_threads(size_t count, const Platform& platform, const std::atomic<bool>& stop,
                       const std::function<void(size_t)>& each, FolderThreads how = FolderThreads::background);

struct FolderRefreshResult {
  uint64_t listed = 0;   // folders listed (a new subfolder's walk counts one)
  uint64_t applied = 0;  // changes that altered the index
  bool gone = false;     // the location went away or its monitor was stopped
};

// Lists each folder of `folders` (Frns of the index, 5 for the root; a number
// that names no live folder is passed over) and applies the changes that make
// the index hold what the disk holds there. Announces through `state` as the
// monitor does (at most every 300 ms; the caller announces the rest).
FolderRefreshResult refresh_folders(MonitoredVolume& volume, const MonitorJob& job, MonitorState& state,
                                    std::span<const Frn> folders, const MonitorEnvironment& env,
                                    RefreshMemory& memory);

// As refresh_folders, for folders whose names the caller knows to be the
// index's (their times have not changed since the index was read): the files
// the index holds in each are stat()ed by name relative to the folder, without
// listing it, and their sizes and times brought current. A folder where that
// does not hold (a name gone or of another kind, a folder marked unreadable,
// a lister that cannot stat by name) is listed again as refresh_folders does;
// a name added meanwhile is left to the next check of the folders' times.
// When the index moved on while the files were read, a file that the other
// change touched is left as that change made it; the rest are applied.
FolderRefreshResult refresh_files(MonitoredVolume& volume, const MonitorJob& job, MonitorState& state,
                                  std::span<const Frn> folders, const MonitorEnvironment& env,
                                  RefreshMemory& memory);

// Both, from one look at the index, for an index read earlier: the folders of
// `changed` are listed again as refresh_folders does, at the caller's priority,
// and their changes applied first (then `names_current`, when given, is called
// with what that did), then the files of `unchanged` are brought current as
// refresh_files does, in background mode. The result counts both.
FolderRefreshResult refresh_then_stat_files(MonitoredVolume& volume, const MonitorJob& job, MonitorState& state,
                                            std::span<const Frn> changed, std::span<const Frn> unchanged,
                                            const MonitorEnvironment& env, RefreshMemory& memory,
                                            const std::function<void(const FolderRefreshResult&)>& names_current);

}  // namespace vorlisk
