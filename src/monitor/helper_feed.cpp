#include "monitor/helper_feed.h"

#include <fmt/format.h>

#include "index/scan_progress.h"
#include "platform/file_access.h"
#include "platform/helper_connection.h"
#include "platform/process_control.h"
#include "service/helper_client.h"

namespace vorlisk {
namespace {

// The helper's reading of the location as its index, marked as a scan marks.
Result<VolumeIndex> index_of(const FolderFeedJob& job, HelperScan&& scan, const FolderFeedEnvironment& env) {
  return try_build_volume_index(job.root, std::move(scan.entries), Stopwatch(clock_of(env.monitor)), METHOD_WALK,
                                env.monitor.excludes);
}

}  // namespace

Status helper_feed_monitor(MonitoredVolume& volume, const FolderFeedJob& job, const FolderFeedEnvironment& env) {
  const Platform& platform = env.monitor.platform ? *env.monitor.platform : *real_platform();
  LineSink& lines = platform.lines();
  BackgroundScope background(platform.processes());
  // The helper follows only a canonical path, which this account resolved itself.
  Result<std::string> canonical = platform.files().canonical_path(job.root);
  if (!canonical) return make_error(fmt::format("{} cannot be resolved: {}", job.root, canonical.error()));
  Result<std::unique_ptr<ByteStream>> stream = connect_helper(platform.helper());
  if (!stream) return std::move(stream).take_error();
  ScanProgress progress;
  Result<HelperScan> first = start_helper_folder_feed(**stream, *canonical, progress);
  if (!first) return std::move(first).take_error();
  Result<VolumeIndex> fresh = index_of(job, std::move(*first), env);
  if (!fresh) return std::move(fresh).take_error();
  const MonitorJob monitor_job{job.vol, '?', 0, 0, job.stop, job.root};
  MonitorState state{0, false, clock_of(env.monitor).steady_now()};
  if (!replace_location_index(volume, job, std::move(*fresh), state)) return {};
  if (env.events.mode) env.events.mode(LIVE_MODE_FEED, "");
  lines.line(fmt::format("[{}] live monitoring started (file-system feed through the helper)\n", job.root));

  while (!job.stop->load(std::memory_order_acquire)) {
    Result<FeedUpdate> update = read_feed_update(**stream);
    if (!update) {
      lines.line(fmt::format("[{}] monitor stopped: {}\n", job.root, update.error()));
      break;
    }
    if (auto* again = std::get_if<HelperScan>(&*update)) {
      Result<VolumeIndex> read = index_of(job, std::move(*again), env);
      if (!read) {
        lines.line(fmt::format("[{}] the helper's new reading of the location failed: {}\n", job.root, read.error()));
        break;
      }
      std::optional<uint64_t> entries = replace_location_index(volume, job, std::move(*read), state);
      if (!entries) break;
      lines.line(fmt::format("[{}] change feed overflowed: location read again ({} entries)\n", job.root, *entries));
      if (env.events.reconciled) env.events.reconciled();
      continue;
    }
    auto& changes = std::get<ChangesReply>(*update);
    const bool quiet = changes.changes.empty();
    MonitorBatch batch{std::move(changes.changes), 0};
    if (!apply_monitor_batch(volume, monitor_job, batch, state, env.monitor)) break;
    if (quiet && env.events.drained) env.events.drained();
  }
  lines.line(fmt::format("[{}] live monitoring ended\n", job.root));
  return {};
}

}  // namespace vorlisk
