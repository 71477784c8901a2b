// The registry of indexed locations in AppState: registration (absorbing the
// roots nested inside a new root, keeping the id of an equal root), live-monitor
// start and stop, forgetting a location, the list of locations, and ScanStats, the
// summary object that the scan replies, the list rows and "index-restored" share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_sink.h"
#include "common/result.h"
#include "index/volume_index.h"
#include "platform/clock.h"
#include "platform/file_access.h"
#include "platform/platform.h"
#include "app/app_state.h"
#include "app/monitor_control.h"
#include "index/volume_map.h"

namespace vorlisk {

class AppHandle;

// The summary of one indexed location; JSON keys in this order.
struct ScanStats {
  VolumeId vol = 0;
  std::string root;
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t total_bytes = 0;
  unsigned __int128 elapsed_ms = 0;
  std::string method;
  bool live = false;      // a live monitor delivers updates for the location
  LiveMode live_mode = LiveMode::off;
  std::string live_reason;   // why live updates are off; empty otherwise
  uint32_t live_period_s = 0;  // revalidation: the seconds between two rounds
  std::string live_via;        // a feed location kept live otherwise than by the feed: how
  bool restored = false;  // the index came from a cache file
  int64_t read_at_ms = 0;  // when the content was read (ms since 1970), 0 unknown
};

ScanStats scan_stats_of(VolumeId vol, const VolumeIndex& index, bool live);
// The same with the mode, the reason and the period that the location's monitor
// entry (none: nullptr) gives.
ScanStats scan_stats_of(VolumeId vol, const VolumeIndex& index, const MonitorEntry* monitor);
// "off", "journal", "feed" or "revalidate".
std::string_view live_mode_name(LiveMode mode);
// The stats of `vol` as the registry holds it now, or nothing when it is gone.
std::optional<ScanStats> current_scan_stats(AppState& state, VolumeId vol);
// Appends {"vol":..,"root":..,"files":..,"dirs":..,"total_bytes":..,
// "elapsed_ms":..,"method":..,"live":..,"live_mode":..,"live_reason":..,
// "live_period_s":..,("live_via":.. when set),"restored":..,"scanned_ms":..} without white space;
// "scanned_ms" is the time the content was read, null when unknown.
void write_scan_stats(std::string& out, const ScanStats& stats);
std::string scan_stats_json(const ScanStats& stats);

// A location removed by a registration whose root contains it.
struct AbsorbedVolume {
  VolumeId vol = 0;
  std::string root;
  std::string into;  // the root of the location that took it in
};

struct Registration {
  VolumeId vol = 0;
  std::vector<AbsorbedVolume> absorbed;  // in the volume map's walking order
};

// Makes `index` the entry of its location. Every registered root strictly inside
// the new root is absorbed (its monitor stopped, its cache file deleted, a line
// to `lines`); an equal root keeps its id (its monitor is stopped and its
// index replaced), a new root takes the next id. Tells the areas' states (AppState::areas) under
// the volumes lock, so the result set empties. Does not
// test whether the new root lies inside a registered one: callers refuse that.
// Cache files live in the data folder `data_dir` (none: there are none to delete).
// Cache files are removed through `files`. A fresh index never dated is dated by `clock`'s wall time.
Registration register_volume(AppState& state, VolumeIndex&& index, LineSink& lines = *stderr_line_sink(),
                             const std::optional<std::string>& data_dir = std::nullopt,
                             const Clock& clock = *real_clock(), const FileAccess& files = real_platform()->files());

// One "index-removed" event {"root":..,"vol":..,"into":..} per absorbed location,
// "into" the root that took it in.
void emit_index_removed(const AppHandle& app, const std::vector<AbsorbedVolume>& absorbed);

// Every location's ScanStats, sorted by root bytes (stable, prefix first).
std::vector<ScanStats> list_scan_stats(AppState& state);

// The command `list_indexed`: a JSON array of ScanStats objects.
std::string cmd_list_indexed(AppState& state);
// The command `forget_volume`: JSON null, or "volume not found". Tells the
// areas' states in both cases, so the result set empties. The location's cache file in `data_dir` goes too.
Result<std::string> cmd_forget_volume(AppState& state, VolumeId vol, LineSink& lines = *stderr_line_sink(),
                                      const std::optional<std::string>& data_dir = std::nullopt,
                                      const FileAccess& files = real_platform()->files());

}  // namespace vorlisk
