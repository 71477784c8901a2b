#include "monitor/commands/monitor_body.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "app/folder_live.h"
#include "monitor/helper_feed.h"
#include "platform/user_environment.h"
#include "text/count_text.h"

namespace vorlisk {

MonitorBody make_volume_monitor_body() {
  return [](AppHandle app, MonitorStart start) {
    MonitorEnvironment env{app.shared_platform(), app.exclude_reader(), app.shared_clock()};
    AppLocation location(app, start.vol);
    if (!start.folder_root.empty()) {
      FolderFeedEnvironment feed;
      feed.monitor = env;
      feed.events.mode = [live = start.live, &location, vol = start.vol](std::string_view mode,
                                                                          std::string_view reason) {
        if (!live) return;
        {
          std::lock_guard lock(live->mutex);
          live->mode = std::string(mode);
          live->reason = std::string(reason);
        }
        // The pages read the card again: the location is live now, or off and why.
        location.with_index([&](VolumeIndex& index) { location.emit_update(index_update_payload(vol, '?', index, 0)); });
      };
      if (start.bring_current) feed.bring_current = [app, stop = start.stop, step = start.bring_current] { step(app, stop); };
      const FolderFeedJob job{start.vol, start.folder_root, start.stop};
      if (app.platform().environment().is_elevated()) {
        folder_feed_monitor(location, job, feed);
        return;
      }
      if (start.restored) {
        feed.events.brought_current = [app, vol = start.vol, root = start.folder_root](
                                          uint64_t changes, uint64_t folders, std::chrono::milliseconds elapsed) {
          announce_restored_current(app, vol, root, "the helper's reading of " + counted(folders, "folder"),
                                    changes, folders, static_cast<uint64_t>(elapsed.count()));
        };
      }
      std::optional<std::pair<std::string, int64_t>> lost;
      feed.events.lost = [&lost](std::string_view why, int64_t current_at_ms) {
        lost.emplace(std::string(why), current_at_ms);
      };
      Status through_helper = helper_feed_monitor(location, job, feed);
      if (start.stop->load()) return;
      if (lost) {
        // The folder checks take over from what the helper last sent in full,
        // and hand back to the feed once the helper answers again.
        app.lines().line(fmt::format("[{}] live updates through the helper lost ({}); folder checks instead",
                                     start.folder_root, lost->first));
        FolderLiveStart checks{start.vol, start.folder_root, lost->second, false};
        checks.retake_feed = true;
        start_folder_live(app, checks);
        // The pages read the card again now, though nothing changed.
        location.with_index([&](VolumeIndex& index) {
          location.emit_update(index_update_payload(start.vol, '?', index, 0));
        });
        return;
      }
      if (through_helper.ok()) return;
      // No feed through the helper: the folder checks keep the location current
      // (a restored one is brought current first).
      app.lines().line(fmt::format("[{}] live updates through the helper unavailable ({}); folder checks instead",
                                   start.folder_root, through_helper.error()));
      int64_t read_at_ms = 0;
      if (!location.with_index([&](VolumeIndex& index) { read_at_ms = index.read_at_ms; })) return;
      start_folder_live(app, FolderLiveStart{start.vol, start.folder_root, read_at_ms, start.restored});
      return;
    }
    char drive = start.letter < 128 ? static_cast<char>(start.letter) : '?';
    volume_monitor(location, MonitorJob{start.vol, drive, start.journal_id, start.start_usn, start.stop}, env);
  };
}

}  // namespace vorlisk
