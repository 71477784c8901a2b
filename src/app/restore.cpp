// The start-up restore of cached indexes.
#include "app/restore.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "app/cache_store.h"
#include "app/folder_live.h"
#include "app/registry.h"
#include "app/runtime.h"
#include "common/path_style.h"
#include "index/roots.h"
#include "platform/user_environment.h"
#include "text/count_text.h"

namespace vorlisk {

void restore_cached_indexes(const AppHandle& app) {
  restore_indexes(app, load_index_caches(app.platform().files(), app.clock(), app.platform().environment().app_cache_dir(), app.lines(), app.exclude_reader()));
}

void restore_indexes(const AppHandle& app, std::vector<VolumeIndex>&& cached) {
  AppState& state = app.state();
  for (VolumeIndex& index : cached) {
    std::optional<std::string> covering;
    {
      auto volumes = state.volumes.lock();
      bool scanned_first = false;
      for (const auto& [id, existing] : *volumes) {
        if (!existing.restored && roots_equal(existing.root, index.root)) {
          scanned_first = true;
          break;
        }
      }
      // The scan's own cache save replaces this file.
      if (scanned_first) continue;
      for (const auto& [id, existing] : *volumes) {
        if (is_within_root(index.root, existing.root)) {
          covering = existing.root;
          break;
        }
      }
      if (covering) app.lines().line(fmt::format("[{}] cache covered by {} — removed", index.root, *covering));
    }
    if (covering) {
      delete_index_cache(app.platform().files(), app.platform().environment().app_cache_dir(), index.root);
      continue;
    }

    const std::string root = index.root;
    const std::optional<JournalPosition> journal = index.journal;
    const uint64_t cursor = index.usn_cursor;
    const int64_t read_at_ms = index.read_at_ms;
    ScanStats stats = scan_stats_of(0, index, false);
    Registration reg =
        register_volume(state, std::move(index), app.lines(), app.platform().environment().app_cache_dir(), app.clock(),
                        app.platform().files());
    emit_index_removed(app, reg.absorbed);

    bool resumed = false;
    if (journal && root.size() == 2 && root[1] == ':' && app.is_elevated()) {
      char32_t letter = static_cast<unsigned char>(root[0]);
      if (letter >= U'a' && letter <= U'z') letter = letter - U'a' + U'A';
      start_volume_monitor(app, reg.vol, letter, journal->journal_id, cursor);
      resumed = true;
    } else if (PathStyle::of_root(root).is_posix() && follows_change_feed(app)) {
      // Served as restored at once; its feed is marked first, then it is
      // brought current (as root by its own reconciliation, through the helper
      // by the helper's reading), then the changes made meanwhile are read from
      // the feed.
      const VolumeId vol = reg.vol;
      start_volume_monitor(
          app, vol, 0, 0, 0, root,
          [vol, root, read_at_ms](const AppHandle& own, SharedFlag stop) {
            bring_restored_current(own, vol, root, read_at_ms, std::move(stop));
          },
          /*restored=*/true);
    } else if (PathStyle::of_root(root).is_posix()) {
      // Served as restored at once; brought current in the background.
      start_folder_live(app, FolderLiveStart{reg.vol, root, read_at_ms, true});
    }

    // A location removed again in the meantime is reported with the counts of
    // the index that was restored.
    stats.vol = reg.vol;
    stats.live = resumed;
    if (std::optional<ScanStats> now = current_scan_stats(state, reg.vol)) stats = std::move(*now);
    if (resumed) {  // the journal's monitor was started just now
      stats.live = true;
      stats.live_mode = LiveMode::journal;
      stats.live_reason.clear();
    }
    app.lines().line(fmt::format("[{}] restored from cache: {}, rebuilt in {} ms{}", root, counted(stats.files, "file"),
               static_cast<uint64_t>(stats.elapsed_ms), resumed ? " (journal replay resumed)" : ""));
    (void)app.emit_event("index-restored", scan_stats_json(stats));
  }
}

}  // namespace vorlisk
