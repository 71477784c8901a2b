// The live monitor of a folder location on a Linux file system: follows the
// change feed of the file system it lies on (platform/change_feed.h), turns
// each read's events into live changes (walk/feed_tracker.h) and applies
// them as a drive's journal batches are applied (apply_monitor_batch: under
// the volumes lock, exclusions and system marks on new records, "index-update"
// at most once every 300 ms).
//
// When the kernel reports that it dropped events (a queue overflow), no event
// says what changed: the location is walked again on this thread while the old
// index keeps serving, then the new index takes its place under the lock, and
// one line says so. When no feed can be started, the reason is reported in one
// line and the index stays as scanned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "walk/feed_drain.h"
#include "walk/feed_tracker.h"
#include "monitor/volume_monitor.h"
#include "platform/change_feed.h"

namespace vorlisk {

// How a location is kept current, as its card says.
inline constexpr std::string_view LIVE_MODE_FEED = "feed";
inline constexpr std::string_view LIVE_MODE_OFF = "off";
// A btrfs subvolume that the feed cannot mark (a subvol= mount), followed by
// its generations as root: the folders named by the leaves written since the
// last turn are listed again.
inline constexpr std::string_view LIVE_MODE_GENERATION = "generation";

struct FolderFeedJob {
  uint32_t vol = 0;
  std::string root;  // the index root (a POSIX path)
  std::shared_ptr<const std::atomic<bool>> stop;
};

// Where the feed monitor reports its state; every member may be empty.
struct FolderFeedEvents {
  // The mode the location is in and, when the feed is off, why (one line).
  std::function<void(std::string_view mode, std::string_view reason)> mode;
  // Every read that found the feed empty after all earlier events were applied.
  std::function<void()> drained;
  // A reconciliation after an overflow replaced the index.
  std::function<void()> reconciled;
  // Through the helper, for a location restored from its cache: the helper's
  // reading, made after its mark, took the place of the restored index, which
  // held `changes` entries otherwise (new, changed or gone); `folders` were read.
  std::function<void(uint64_t changes, uint64_t folders, std::chrono::milliseconds elapsed)> brought_current;
  // Through the helper: the feed ended by itself (the helper went away or gave
  // up) while the location was still there. `current_at_ms` (wall clock) is
  // when the helper last said that all it had read was sent. Without this
  // member the monitor logs the end itself.
  std::function<void(std::string_view why, int64_t current_at_ms)> lost;
};

struct FolderFeedEnvironment {
  MonitorEnvironment monitor;                 // platform (lines, clock, walks) and excludes
  const ChangeFeedAccess* access = nullptr;   // null: system_change_feed()
  FolderFeedEvents events;
  std::chrono::milliseconds wait{50};         // how long one read waits for events
  size_t buffer_bytes = 256 * 1024;           // one read of the kernel's queue
  // The check of the location against a drift that no event shows
  // (FeedTracker::check): while the feed is idle, a turn at most every
  // `check_every` (0: never), as many folders as keep its time to
  // `check_share` of the time between turns.
  std::chrono::milliseconds check_every = FEED_CHECK_EVERY;
  double check_share = FEED_CHECK_SHARE;  // a turn may run up to twice its share before the next halves
  // What may wait read but not yet applied (walk/feed_drain.h); past it the
  // location is read again, as after the kernel's own overflow.
  size_t max_waiting_bytes = FeedDrain::Options{}.max_waiting_bytes;
  // Called once the feed's mark is in place, before the feed's copy of the
  // index is made: what it changes in the index is in that copy, and the
  // changes made on the disk meanwhile wait in the feed, read again after it
  // (each event's entry is read as it is then, so one already applied changes
  // nothing). A location restored from its cache, or one whose scan ran before
  // the mark, is brought current here.
  std::function<void()> bring_current;
  // Where the feed cannot mark a btrfs location: how often its generation is
  // asked (one call when nothing changed).
  std::chrono::milliseconds generation_every{500};
  // Called after each turn that found the generation unchanged or applied
  // what changed (tests wait for it).
  std::function<void()> generation_turn;
  // Called on the reading thread before each read of the kernel's queue
  // (tests stop the reader here to force an overflow).
  std::function<void()> before_read;
};

// Puts `fresh` (the location read again) in the place of the location's index
// under the lock, keeping its root and reading time, and announces it; answers
// its entries, or none when the location is gone or the stop flag is raised.
std::optional<uint64_t> replace_location_index(MonitoredVolume& volume, const FolderFeedJob& job, VolumeIndex&& fresh,
                                               const MonitorState& state);

// The thread body; returns when the stop flag is seen raised, a read fails,
// or the location is gone.
void folder_feed_monitor(MonitoredVolume& volume, const FolderFeedJob& job, const FolderFeedEnvironment& env);

}  // namespace vorlisk
