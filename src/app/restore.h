// Restoring every cached index at start-up: the body of the cache-restore thread.
#pragma once

#include <vector>

#include "index/volume_index.h"

namespace vorlisk {

class AppHandle;

// Loads every cache file, then registers each cached index in turn: skipped when
// a fresh scan (not itself restored) of an equal root is registered; deleted with
// "[{root}] cache covered by {covering} — removed" when an indexed root covers
// it; else registered (absorbing nested roots), with live monitoring resumed from
// its saved journal position for a drive root when the process is elevated, a
// "restored from cache" line and an "index-restored" event with its ScanStats.
void restore_cached_indexes(const AppHandle& app);

// The same for indexes already loaded (in this order).
void restore_indexes(const AppHandle& app, std::vector<VolumeIndex>&& cached);

}  // namespace vorlisk
