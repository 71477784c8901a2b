// The state that the workers of one folder walk share: the queue of folders still
// to list, the count of folders queued or being listed, the entry numbering and
// the entries found so far. The tuned walk (folder_walk.h) and the portable walk
// of the console benchmark use the same state and the same termination rule: a
// folder's subfolders are added to `outstanding` before the folder itself is
// subtracted, so `outstanding` reaches 0 only when the queue is empty and no
// worker is still listing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "index/scan_list.h"
#include "index/volume_index.h"
#include "platform/dir_listing.h"

namespace vorlisk {

inline constexpr Frn FIRST_WALK_FRN = 100;

// A folder still to list: its number and its full path, and, when the walk
// kept its parent open, that open parent and the length of the folder's name at
// the end of `path` (the folder is then opened relative to the parent). The
// parent is shared by all of its queued subfolders; the last of them to be
// listed (or dropped) closes it.
struct WalkItem {
  WalkItem() = default;
  WalkItem(Frn number, std::string folder_path, std::shared_ptr<const OpenFolder> open_parent = nullptr,
           size_t name_bytes = 0)
      : frn(number), path(std::move(folder_path)), parent(std::move(open_parent)), name_length(name_bytes) {}

  Frn frn = ROOT_FRN;
  std::string path;
  std::shared_ptr<const OpenFolder> parent;
  size_t name_length = 0;
};

// What a worker does while the queue is empty and other workers still list:
// give up its time slice and look again, or sleep until a folder is queued or
// the walk is over (which leaves the processors to the listing workers when
// there are fewer processors than workers).
enum class IdleWait { yield, block };

// Whose walk it is. A scan that the user asked for and waits on runs its
// workers at the caller's priority, so that programs busy on every processor
// share the processors with it instead of starving it; a refresh that the
// program starts on its own runs them in the platform's background mode
// (lowest processor and I/O priority), so that it never slows the user's work.
enum class WalkPriority { background, waited_on };

struct WalkState {
  // Starts with the root (number 5) queued under `root_path`.
  explicit WalkState(std::string root_path, IdleWait idle = IdleWait::block,
                     WalkPriority priority = WalkPriority::background);

  std::mutex queue_lock;
  std::deque<WalkItem> queue;          // under queue_lock
  std::atomic<uint64_t> outstanding{1};
  std::atomic<uint64_t> next_frn{FIRST_WALK_FRN};
  std::mutex found_lock;
  ScanList found;                      // under found_lock
  std::unordered_set<Frn> unreadable;  // under found_lock: folders that could not be listed
  std::atomic<uint64_t> denied{0};
  std::atomic<unsigned> kept_open{0};  // open parents held by queued folders
  const IdleWait idle;
  const WalkPriority priority;
  std::condition_variable queue_ready;  // with queue_lock, for IdleWait::block

  // The first queued folder, or nothing (the queue lock is held only for the pop).
  std::optional<WalkItem> pop();
  // The next folder to list, waiting while other workers still list; nothing
  // once the walk is done.
  std::optional<WalkItem> next();
  // Counts `folders` in `outstanding`, then queues them in order under one
  // acquisition of the queue lock.
  void push_all(std::vector<WalkItem>& folders);
  // Moves the entries of `records` to the end of `found` under one acquisition
  // of the found lock (segments are moved, not copied) and answers the number
  // of entries found so far. `records` is left empty.
  size_t insert_all(ScanList&& records);
  // Adds `folders` to `unreadable` under the found lock.
  void add_unreadable(const std::vector<Frn>& folders);
  // Marks the unreadable folders in `found` and answers it (once every worker
  // has ended).
  ScanList take_found();
  // One folder is fully handled.
  void finish_one();
  bool done() const { return outstanding.load(std::memory_order_acquire) == 0; }
};

}  // namespace vorlisk
