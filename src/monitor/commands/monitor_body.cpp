#include "monitor/commands/monitor_body.h"

#include <fmt/format.h>

#include "app/folder_live.h"
#include "monitor/helper_feed.h"
#include "platform/user_environment.h"

namespace vorlisk {

MonitorBody make_volume_monitor_body() {
  return [](AppHandle app, MonitorStart start) {
    MonitorEnvironment env{app.shared_platform(), app.exclude_reader(), app.shared_clock()};
    AppLocation location(app, start.vol);
    if (!start.folder_root.empty()) {
      FolderFeedEnvironment feed;
      feed.monitor = env;
      feed.events.mode = [live = start.live](std::string_view mode, std::string_view reason) {
        if (!live) return;
        std::lock_guard lock(live->mutex);
        live->mode = std::string(mode);
        live->reason = std::string(reason);
      };
      if (start.bring_current) feed.bring_current = [app, stop = start.stop, step = start.bring_current] { step(app, stop); };
      const FolderFeedJob job{start.vol, start.folder_root, start.stop};
      if (app.platform().environment().is_elevated()) {
        folder_feed_monitor(location, job, feed);
        return;
      }
      Status through_helper = helper_feed_monitor(location, job, feed);
      if (through_helper.ok() || start.stop->load()) return;
      // No feed through the helper: the folder checks keep the location current.
      app.lines().line(fmt::format("[{}] live updates through the helper unavailable ({}); folder checks instead",
                                   start.folder_root, through_helper.error()));
      int64_t read_at_ms = 0;
      if (!location.with_index([&](VolumeIndex& index) { read_at_ms = index.read_at_ms; })) return;
      start_folder_live(app, FolderLiveStart{start.vol, start.folder_root, read_at_ms, false});
      return;
    }
    char drive = start.letter < 128 ? static_cast<char>(start.letter) : '?';
    volume_monitor(location, MonitorJob{start.vol, drive, start.journal_id, start.start_usn, start.stop}, env);
  };
}

}  // namespace vorlisk
