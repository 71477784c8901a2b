// Starting and stopping the live monitor of a location. The monitor body itself
// (reading the change journal) is pluggable: it comes from the application's
// options (see MonitorBody in runtime.h), so tests run a body of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/app_state.h"
#include "index/volume_map.h"

namespace vorlisk {

class AppHandle;

// Registers a fresh stop flag for `vol` (raising the flag of an entry it
// replaces) and starts the monitor body on a detached thread. The entry reports
// the monitor live only while that thread runs. When no thread can be started,
// the entry is taken out again and a line goes to standard error.
// For a folder location, `bring_current` runs on the monitor's thread once the
// feed's mark is in place (MonitorStart::bring_current); `restored` says that
// its index came from its cache.
void start_volume_monitor(const AppHandle& app, VolumeId vol, char32_t letter, uint64_t journal_id,
                          uint64_t start_usn, std::string folder_root = {},
                          std::function<void(const AppHandle&, SharedFlag stop)> bring_current = {},
                          bool restored = false);
// Removes `vol`'s monitor entry and raises its stop flag; nothing else.
void stop_volume_monitor(AppState& state, VolumeId vol);

// Raises the stop flag of every monitor and empties the map (the end of the
// application, before it waits for its threads).
void stop_all_monitors(AppState& state);

// Whether a monitors entry still delivers live updates (its thread runs).
bool monitor_is_live(const MonitorEntry& entry);
// Whether `vol` has a live monitor (takes the monitors lock).
bool volume_is_live(AppState& state, VolumeId vol);

}  // namespace vorlisk
