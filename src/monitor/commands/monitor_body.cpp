#include "monitor/commands/monitor_body.h"

#include "app/folder_live.h"

namespace vorlisk {

MonitorBody make_volume_monitor_body() {
  return [](AppHandle app, MonitorStart start) {
    MonitorEnvironment env{app.shared_platform(), app.exclude_reader()};
    AppLocation location(app, start.vol);
    char drive = start.letter < 128 ? static_cast<char>(start.letter) : '?';
    volume_monitor(location, MonitorJob{start.vol, drive, start.journal_id, start.start_usn, start.stop}, env);
  };
}

}  // namespace vorlisk
