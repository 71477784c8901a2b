#include "monitor/helper_feed.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/scan_progress.h"
#include "platform/file_access.h"
#include "platform/helper_connection.h"
#include "platform/process_control.h"
#include "service/helper_client.h"
#include "text/count_text.h"

namespace vorlisk {
namespace {

// The helper's reading of the location as its index, marked as a scan marks.
Result<VolumeIndex> index_of(const FolderFeedJob& job, HelperScan&& scan, const FolderFeedEnvironment& env) {
  Result<VolumeIndex> index = try_build_volume_index(job.root, std::move(scan.entries), Stopwatch(clock_of(env.monitor)),
                                                     METHOD_WALK, env.monitor.excludes);
  if (index) add_root_alloc_size(*index, scan.root_alloc_size);
  return index;
}

// Each live entry of `index` as a hash of its path below the root, and of its
// path with its kind, size and last write.
struct EntryHashes {
  std::unordered_set<uint64_t> paths, states;
};
EntryHashes entry_hashes(const VolumeIndex& index) {
  const auto mix = [](uint64_t seed, uint64_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  std::unordered_map<Frn, uint64_t> folder_hash{{ROOT_FRN, 0}};
  std::vector<Frn> chain;
  // The path hash of folder `frn`, its folders on the way hashed once each.
  const auto path_of = [&](Frn frn) -> uint64_t {
    chain.clear();
    while (!folder_hash.contains(frn) && chain.size() <= index.records.size()) {
      chain.push_back(frn);
      const IndexRecord* r = index.find(frn);
      if (!r) break;
      frn = r->parent_frn;
    }
    uint64_t hash = folder_hash.contains(frn) ? folder_hash[frn] : ~uint64_t{0};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const IndexRecord* r = index.find(*it);
      hash = r ? mix(hash, std::hash<std::string_view>{}(index.name(static_cast<uint32_t>(r - index.records.data()))))
               : ~uint64_t{0};
      folder_hash[*it] = hash;
    }
    return hash;
  };
  EntryHashes out;
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted) continue;
    const uint64_t path = mix(path_of(r.parent_frn), std::hash<std::string_view>{}(index.name(i)));
    out.paths.insert(path);
    out.states.insert(mix(mix(mix(path, r.is_dir), r.size), static_cast<uint64_t>(r.mtime_ms)));
  }
  return out;
}

// The entries that `now` holds otherwise than `old` (new or changed) and
// those of `old` that it no longer holds.
uint64_t entries_changed(const EntryHashes& old, const EntryHashes& now) {
  uint64_t changed = 0;
  for (uint64_t state : now.states) changed += !old.states.contains(state);
  for (uint64_t path : old.paths) changed += !now.paths.contains(path);
  return changed;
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
  const Clock& clock = clock_of(env.monitor);
  const Stopwatch began(clock);
  ScanProgress progress;
  // The helper marks the file system before it reads the location, so this
  // reading misses nothing, and what changes meanwhile waits in its feed.
  // Until the helper says that all it read is sent, the index is current as
  // of the request.
  int64_t current_at_ms = clock.wall_now_ms();
  Result<HelperScan> first = start_helper_folder_feed(**stream, *canonical, progress);
  if (!first) return std::move(first).take_error();
  Result<VolumeIndex> fresh = index_of(job, std::move(*first), env);
  if (!fresh) return std::move(fresh).take_error();
  // A restored index is brought current by the reading (the changes the
  // helper sends are numbered as its reading is, so it takes the index's place).
  std::optional<uint64_t> restored_changes;
  if (env.events.brought_current) {
    const EntryHashes now = entry_hashes(*fresh);
    EntryHashes old;
    volume.with_index([&](VolumeIndex& index) { old = entry_hashes(index); });
    restored_changes = entries_changed(old, now);
  }
  const uint64_t folders_read = fresh->dirs;
  const MonitorJob monitor_job{job.vol, '?', 0, 0, job.stop, job.root};
  MonitorState state{0, false, clock.steady_now()};
  if (!replace_location_index(volume, job, std::move(*fresh), state)) return {};
  if (env.events.mode) env.events.mode(LIVE_MODE_FEED, "");
  lines.line(fmt::format("[{}] live monitoring started (file-system feed through the helper)\n", job.root));
  if (restored_changes) {
    env.events.brought_current(*restored_changes, folders_read, began.elapsed_whole_ms());
  }

  std::string lost;  // why the feed ended by itself
  while (!job.stop->load(std::memory_order_acquire)) {
    Result<FeedUpdate> update = read_feed_update(**stream);
    if (!update) {
      lost = update.error();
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
      lines.line(fmt::format("[{}] change feed overflowed: location read again ({})\n", job.root, counted(*entries, "entry", "entries")));
      if (env.events.reconciled) env.events.reconciled();
      continue;
    }
    auto& changes = std::get<ChangesReply>(*update);
    const bool quiet = changes.changes.empty();
    MonitorBatch batch{std::move(changes.changes), 0};
    if (!apply_monitor_batch(volume, monitor_job, batch, state, env.monitor)) break;
    if (quiet) {
      // All that the helper had read before it sent this is in the index.
      current_at_ms = clock.wall_now_ms();
      if (env.events.drained) env.events.drained();
    }
  }
  if (!lost.empty() && !job.stop->load(std::memory_order_acquire) && env.events.lost &&
      volume.with_index([](VolumeIndex&) {})) {
    env.events.lost(lost, current_at_ms);
    return {};
  }
  if (!lost.empty()) lines.line(fmt::format("[{}] monitor stopped: {}\n", job.root, lost));
  lines.line(fmt::format("[{}] live monitoring ended\n", job.root));
  return {};
}

}  // namespace vorlisk
