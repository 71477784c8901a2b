#include "monitor/commands/monitor_body.h"

#include "app/folder_live.h"

namespace vorlisk {

MonitorBody make_volume_monitor_body() {
  return [](AppHandle app, MonitorStart start) {
    MonitorEnvironment env{app.shared_platform(), app.exclude_reader()};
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
      folder_feed_monitor(location, FolderFeedJob{start.vol, start.folder_root, start.stop}, feed);
      return;
    }
    char drive = start.letter < 128 ? static_cast<char>(start.letter) : '?';
    volume_monitor(location, MonitorJob{start.vol, drive, start.journal_id, start.start_usn, start.stop}, env);
  };
}

}  // namespace vorlisk
