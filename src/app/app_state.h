// AppState: the shared mutable state of the desktop application that no one
// area owns: the indexed locations (`volumes`), their live monitors, and the
// holder of each area's own state (`areas`, app/area_states.h: the query's
// result set, the views' caches, the content jobs' flags, each declared and
// documented in its area). Program entry creates it once (inside the
// application context, see runtime.h); commands and background threads reach
// it through the application handle. Each member has its own lock or is
// atomic, and no lock guards more than one member.
//
// LOCK ORDER (the one order everywhere):
//   1. `volumes` first.
//   2. Under it, any of: `monitors`, the lock of one area's state (each area
//      writes the order among its own locks beside them), or the settings read
//      lock.
//   Each of those may also be taken alone. None of them is ever held while
//   `volumes` is being taken: release it first. The settings write lock is
//   never held while another lock is taken. Locks are released in the opposite
//   order of taking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/area_states.h"
#include "common/guarded.h"
#include "index/volume_index.h"
#include "index/volume_map.h"

namespace vorlisk {

// Each locked member is a Guarded<T> (common/guarded.h).

// A shared one-byte flag: false while the work it guards is to go on; raising it
// (storing true) asks that work to end. Every holder owns a share.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_shared_flag(bool value = false) {
  return std::make_shared<std::atomic<bool>>(value);
}

// One live monitor of a location. `stop` is the monitor's stop flag (the map and
// the monitor thread each hold a share). `running` is true from the start of the
// monitor until its thread has ended, for whatever reason: a monitor that ends by
// itself (journal or helper failure) keeps its map entry, and `running` is what
// tells that it no longer delivers live updates.
// How a location is kept current: the "live_mode" of its ScanStats.
enum class LiveMode : uint8_t {
  off,         // it stays as it was read ("live_reason" says why)
  journal,     // a drive's change journal
  feed,        // the change feed of a Linux file system
  revalidate,  // rounds over its folders (monitor/folder_revalidate.h)
};

// What a folder location's feed monitor says of itself while it runs: "feed"
// once its mark is made, "off" with the reason when none can be made ("" until
// it says). It overrides the entry's own mode.
struct LiveReport {
  std::mutex mutex;
  std::string mode;
  std::string reason;  // one line, when the feed is off
};

struct MonitorEntry {
  SharedFlag stop;
  SharedFlag running;
  std::shared_ptr<LiveReport> live = std::make_shared<LiveReport>();
  LiveMode mode = LiveMode::journal;
  // The planned seconds between two rounds of a revalidation (0: not known).
  std::shared_ptr<std::atomic<uint32_t>> period_s = std::make_shared<std::atomic<uint32_t>>(0);
  // Why live updates are off (an entry that never ran, or whose thread ended).
  std::string reason = {};
};

using MonitorMap = std::unordered_map<VolumeId, MonitorEntry>;

struct AppState {
  Guarded<VolumeMap> volumes;
  Guarded<MonitorMap> monitors;
  AreaStates areas;
  std::atomic<uint32_t> next_volume_id{1};   // the id of the next new location
};

}  // namespace vorlisk
