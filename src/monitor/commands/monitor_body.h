// The live monitor as the application runs it: the monitor body that the
// program puts in the application's options (AppOptions::monitor_body),
// reaching its location through AppState's volumes map under the volumes lock
// and announcing through the application's event sink.
#pragma once

#include "app/runtime.h"
#include "monitor/folder_feed.h"
#include "monitor/volume_monitor.h"

namespace vorlisk {

// The body that start_volume_monitor runs on each monitor thread, through the
// application's platform: a drive's journal, or for a folder location the
// change feed of its file system.
MonitorBody make_volume_monitor_body();

}  // namespace vorlisk
