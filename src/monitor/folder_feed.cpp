#include "monitor/folder_feed.h"

#include <fmt/format.h>

#include "index/scan_progress.h"
#include "monitor/btrfs_generations.h"
#include "scan/drive_scan.h"
#include "walk/feed_drain.h"
#include "walk/folder_walk.h"
#include "text/count_text.h"

namespace vorlisk {
namespace {

// The location read again from scratch, as its scan reads it.
Result<VolumeIndex> read_again(const FolderFeedJob& job, const FolderFeedEnvironment& env) {
  ScanProgress progress;
  return scan_folder_index(job.root, progress,
                           scan_environment(env.monitor.platform, env.monitor.excludes, env.monitor.clock));
}

}  // namespace

namespace {

// A tracker of the volume's index as it is now, its folder handles read after
// the index's lock is let go; false when the volume has no index any more.
bool track_index(MonitoredVolume& volume, FeedFiles& files, std::unique_ptr<FeedTracker>& tracker) {
  if (!volume.with_index([&](VolumeIndex& index) { tracker = std::make_unique<FeedTracker>(index); })) return false;
  tracker->read_handles(files);
  return true;
}

// The location followed by its subvolume's generations (the feed could not
// mark it): each turn, the folders written since the last are listed again
// through the feed's own tracker, so their new, changed and gone entries
// become the same live changes as the feed's.
void follow_by_generation(MonitoredVolume& volume, const FolderFeedJob& job, const FolderFeedEnvironment& env,
                          BtrfsGenerations& generations, const ChangeFeedAccess& access, const Platform& platform) {
  LineSink& lines = platform.lines();
  if (env.events.mode) env.events.mode(LIVE_MODE_GENERATION, "");
  if (env.bring_current) env.bring_current();
  SystemFeedFiles files(access, platform, job.root);
  std::unique_ptr<FeedTracker> tracker;
  const auto track = [&] { return track_index(volume, files, tracker); };
  if (!track()) return;
  lines.line(fmt::format("[{}] live monitoring started (btrfs generations, every {} ms)\n", job.root,
                         env.generation_every.count()));
  const MonitorJob monitor_job{job.vol, '?', 0, 0, job.stop, job.root};
  const Clock& clock = clock_of(env.monitor);
  MonitorState state{0, false, clock.steady_now()};
  while (clock.sleep_unless_stopped(env.generation_every, *job.stop)) {
    Result<std::vector<std::string>> changed = generations.changed_folders();
    if (!changed) {
      lines.line(fmt::format("[{}] monitor stopped: {}\n", job.root, changed.error()));
      break;
    }
    if (!changed->empty()) {
      MonitorBatch batch{{}, 0};
      tracker->check_folders_at(*changed, files, batch.changes);
      if (!batch.changes.empty() && !apply_monitor_batch(volume, monitor_job, batch, state, env.monitor)) break;
    }
    if (env.generation_turn) env.generation_turn();
  }
  lines.line(fmt::format("[{}] live monitoring ended\n", job.root));
}

}  // namespace

std::optional<uint64_t> replace_location_index(MonitoredVolume& volume, const FolderFeedJob& job, VolumeIndex&& fresh,
                                               const MonitorState& state) {
  bool stopped = false;
  uint64_t entries = 0;
  const bool present = volume.with_index([&](VolumeIndex& index) {
    if (job.stop->load(std::memory_order_acquire)) {
      stopped = true;
      return;
    }
    fresh.root = index.root;
    fresh.read_at_ms = index.read_at_ms;
    index = std::move(fresh);
    renew_generation(index);
    entries = index.files + index.dirs;
    volume.emit_update(index_update_payload(job.vol, '?', index, state.changes));
  });
  if (!present || stopped) return std::nullopt;
  return entries;
}

void folder_feed_monitor(MonitoredVolume& volume, const FolderFeedJob& job, const FolderFeedEnvironment& env) {
  const Platform& platform = env.monitor.platform ? *env.monitor.platform : *real_platform();
  LineSink& lines = platform.lines();
  const ChangeFeedAccess& access = env.access ? *env.access : system_change_feed();
  const auto report_mode = [&](std::string_view mode, std::string_view reason) {
    if (env.events.mode) env.events.mode(mode, reason);
  };
  Result<std::unique_ptr<ChangeFeed>> feed = access.open_feed(job.root);
  if (!feed) {
    // On btrfs, as root, a subvolume the feed cannot mark is followed by its generations.
    if (std::optional<Result<std::unique_ptr<BtrfsGenerations>>> generations =
            BtrfsGenerations::open(platform, job.root);
        generations) {
      if (*generations) {
        follow_by_generation(volume, job, env, ***generations, access, platform);
        return;
      }
      const std::string reason = fmt::format("{}; nor can its generations be followed: {}", feed.error(),
                                             generations->error());
      lines.line(fmt::format("[{}] live updates off: {}\n", job.root, reason));
      report_mode(LIVE_MODE_OFF, reason);
      return;
    }
    lines.line(fmt::format("[{}] live updates off: {}\n", job.root, feed.error()));
    report_mode(LIVE_MODE_OFF, feed.error());
    return;
  }
  // Reading and translating keep this thread's priority: at the background
  // priority a burst's translation waits behind every busy program and the
  // index falls seconds behind. What is heavy, reading the location again
  // after an overflow and walking folders that arrive, runs on walk workers
  // in the background.
  FeedDrain drain(**feed, FeedDrain::Options{.read_bytes = env.buffer_bytes,
                                                .max_waiting_bytes = env.max_waiting_bytes,
                                                .wait = env.wait,
                                                .before_read = env.before_read});
  report_mode(LIVE_MODE_FEED, "");
  if (env.bring_current) env.bring_current();
  SystemFeedFiles files(access, platform, job.root);
  // The mirror is taken under the lock; the folder handles are read after it.
  std::unique_ptr<FeedTracker> tracker;
  const auto track = [&] { return track_index(volume, files, tracker); };
  if (!track()) return;
  lines.line(fmt::format("[{}] live monitoring started (file-system feed)\n", job.root));

  const MonitorJob monitor_job{job.vol, '?', 0, 0, job.stop, job.root};
  const Clock& clock = clock_of(env.monitor);
  MonitorState state{0, false, clock.steady_now()};
  FeedCheckTurns turns(env.check_every, env.check_share, clock.steady_now());
  // A turn of the check; false when the location is gone.
  const auto check = [&] {
    MonitorBatch repairs{{}, 0};
    const std::optional<size_t> repaired = turns.take(*tracker, files, repairs.changes, clock);
    if (!repaired) return true;
    if (!repairs.changes.empty() && !apply_monitor_batch(volume, monitor_job, repairs, state, env.monitor)) return false;
    if (*repaired > 0) {
      lines.line(fmt::format("[{}] check of the location: {} entries differed from the disk and were repaired\n",
                             job.root, *repaired));
    }
    return true;
  };
  std::vector<uint8_t> bytes;
  while (!job.stop->load(std::memory_order_acquire)) {
    const FeedDrain::Taken taken = drain.take(env.wait, bytes);
    if (taken.error && bytes.empty()) {
      lines.line(fmt::format("[{}] monitor stopped: {}\n", job.root, *taken.error));
      break;
    }
    FeedBatch events;
    parse_feed_events(bytes, events);
    if (events.overflow || taken.overflow) {
      // Nothing says what was lost: read the whole location again while the
      // old index serves, then swap.
      Result<VolumeIndex> fresh = read_again(job, env);
      if (!fresh) {
        lines.line(fmt::format("[{}] change feed overflowed; reading the location again failed: {}\n", job.root,
                               fresh.error()));
        break;
      }
      std::optional<uint64_t> entries = replace_location_index(volume, job, std::move(*fresh), state);
      if (!entries) break;
      lines.line(fmt::format("[{}] change feed overflowed: location read again ({})\n", job.root, counted(*entries, "entry", "entries")));
      if (!track()) break;
      if (env.events.reconciled) env.events.reconciled();
      continue;
    }
    MonitorBatch batch{tracker->translate(events.events, files), 0};
    if (!apply_monitor_batch(volume, monitor_job, batch, state, env.monitor)) break;
    if (bytes.empty() && env.events.drained) env.events.drained();
    if (bytes.empty() && !check()) break;
  }
  lines.line(fmt::format("[{}] live monitoring ended\n", job.root));
}

}  // namespace vorlisk
