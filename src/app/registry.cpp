// The volume registry: registration with absorption of nested roots, monitor
// start and stop, forget, list, and the ScanStats JSON object.
#include "app/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/json_writer.h"
#include "app/cache_store.h"
#include "app/runtime.h"
#include "index/roots.h"
#include "platform/memory_hint.h"

namespace vorlisk {
// Keeps the map of indexed locations and reports on it. Registering first takes out the entries
// nested under the new root, then reuses the id of an equal root or draws a new one, and stops
// that id's monitor before the new index goes in. Lookups and listings join the volume map with
// the monitor map, taking the volumes lock before the monitors lock, and build ScanStats values
// that a single writer turns into JSON. Indexes that a registration displaces are freed only after
// the volumes lock is released.
std::string_view live_mode_name(LiveMode mode) {
  switch (mode) {
    case LiveMode::journal: return "journal";
    case LiveMode::feed: return "feed";
    case LiveMode::revalidate: return "revalidate";
    case LiveMode::off: break;
  }
  return "off";
}

namespace {

// Why a location without a running monitor is not kept current.
std::string off_reason(const VolumeIndex& index, const MonitorEntry* monitor) {
  if (monitor && !monitor->reason.empty()) return monitor->reason;
  if (monitor) return "the live monitor has ended";
  // A two-character root such as "C:" counts as a drive and gives "no change journal"; a root such
  // as "/home" gets the other text.
  const bool drive = index.root.size() == 2 && index.root[1] == ':';
  return drive ? "no change journal" : "no live monitor runs for this location";
}

}  // namespace

// Settles the mode, the reason and the feed's substitute first, then lets the overload with the
// bool fill in the counts. `live` comes out true only for journal and feed; a revalidated location
// has `live` false but reports its mode and period.
ScanStats scan_stats_of(VolumeId vol, const VolumeIndex& index, const MonitorEntry* monitor) {
  const bool running = monitor && monitor_is_live(*monitor);
  LiveMode mode = running ? monitor->mode : LiveMode::off;
  std::string reported_reason;
  std::string via;
  // Tests the entry's mode rather than `running`, because a feed monitor that has ended may still
  // hold the reason it gave up.
  if (monitor && monitor->mode == LiveMode::feed && monitor->live) {  // a feed monitor says what it is
    std::lock_guard lock(monitor->live->mutex);
    // Mode stays feed here; only `live_via` tells that updates arrive by another way.
    if (running && monitor->live->mode == "generation") {
      via = "btrfs generations";
    } else if (monitor->live->mode == "off") {
      // Its reason stays after its thread has ended.
      mode = LiveMode::off;
      reported_reason = monitor->live->reason;
    } else if (running && monitor->live->mode != "feed") {
      // A running feed monitor that reports none of "generation", "off" or "feed" has not settled
      // yet, so it counts as off for now.
      mode = LiveMode::off;
      reported_reason = "the live monitor is starting";
    }
  }
  ScanStats s = scan_stats_of(vol, index, mode == LiveMode::journal || mode == LiveMode::feed);
  s.live_mode = mode;
  if (mode == LiveMode::feed) s.live_via = via;
  if (mode == LiveMode::off) s.live_reason = reported_reason.empty() ? off_reason(index, monitor) : reported_reason;
  // This mode can only have come from a running monitor, so `monitor` is not null here. Relaxed
  // order is enough for a single number that guards no other data.
  if (mode == LiveMode::revalidate) s.live_period_s = monitor->period_s->load(std::memory_order_relaxed);
  return s;
}

// Returns a copy built under both locks, so the caller can use it after the volume has been
// removed.
std::optional<ScanStats> current_scan_stats(AppState& state, VolumeId vol) {
  auto volumes = state.volumes.lock();
  auto it = volumes->find(vol);
  if (it == volumes->end()) return std::nullopt;
  auto monitors = state.monitors.lock();
  auto m = monitors->find(vol);
  return scan_stats_of(vol, it->second, m == monitors->end() ? nullptr : &m->second);
}

ScanStats scan_stats_of(VolumeId vol, const VolumeIndex& index, bool live) {
  ScanStats s;
  // A bool cannot tell journal from feed, so live reads as journal here; the overload with the
  // monitor entry overwrites the mode afterwards.
  s.live_mode = live ? LiveMode::journal : LiveMode::off;
  s.vol = vol;
  s.root = index.root;
  s.files = index.files;
  s.dirs = index.dirs;
  s.total_bytes = index.total_bytes;
  s.elapsed_ms = index.elapsed_ms;
  s.method = index.method;
  s.live = live;
  s.restored = index.restored;
  s.read_at_ms = index.read_at_ms;
  return s;
}

void write_scan_stats(std::string& out, const ScanStats& s) {
  JsonObjectWriter obj(out);
  write_u32_field(obj, "vol", s.vol);
  write_string_field(obj, "root", s.root);
  write_u64_field(obj, "files", s.files);
  write_u64_field(obj, "dirs", s.dirs);
  write_u64_field(obj, "total_bytes", s.total_bytes);
  write_elapsed_ms_field(obj, s.elapsed_ms);
  write_method_field(obj, s.method);
  write_bool_field(obj, "live", s.live);
  write_string_field(obj, "live_mode", live_mode_name(s.live_mode));
  write_string_field(obj, "live_reason", s.live_reason);
  write_u32_field(obj, "live_period_s", s.live_period_s);
  if (!s.live_via.empty()) write_string_field(obj, "live_via", s.live_via);
  write_bool_field(obj, "restored", s.restored);
  std::optional<uint64_t> read_at;
  // Zero or a negative time leaves the optional empty; a negative value cast to unsigned would
  // otherwise appear as a huge time.
  if (s.read_at_ms > 0) read_at = static_cast<uint64_t>(s.read_at_ms);
  write_opt_u64_field(obj, "scanned_ms", read_at);
  end_json_object(obj);
}

std::string scan_stats_json(const ScanStats& stats) {
  std::string out;
  write_scan_stats(out, stats);
  return out;
}

Registration register_volume(AppState& state, VolumeIndex&& index, LineSink& lines,
                             const std::optional<std::string>& data_dir, const Clock& clock, const FileAccess& files) {
  Registration reg;
  // A restored index without a date keeps 0, since its content was not read now.
  if (!index.restored && index.read_at_ms == 0) index.read_at_ms = clock.wall_now_ms();
  // The indexes that this one absorbs or replaces, freed once no lock is held.
  std::vector<VolumeIndex> retired;
  {
    auto volumes = state.volumes.lock();
    for (auto it = volumes->begin(); it != volumes->end();) {
      // An equal root does not match, so it stays in the map and hands its id on in the second
      // pass.
      if (is_within_root(it->second.root, index.root)) {
        // The root is moved out before the index goes to `retired`; from here on the absorbed
        // record is the one holder of the path that the cache deletion and the line need.
        reg.absorbed.push_back(AbsorbedVolume{it->first, std::move(it->second.root), index.root});
        retired.push_back(std::move(it->second));
        it = volumes->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Absorbed indexes are gone from the map; their monitors, files and lines need
  // no volumes lock.
  for (const AbsorbedVolume& a : reg.absorbed) {
    stop_volume_monitor(state, a.vol);
    delete_index_cache(files, data_dir, a.root);
    lines.line(fmt::format("[{}] absorbed into {} (index + cache removed)", a.root, index.root));
  }

  {
    auto volumes = state.volumes.lock();
    VolumeId vol = 0;
    for (const auto& [id, existing] : *volumes) {
      if (roots_equal(existing.root, index.root)) {
        vol = id;
        break;
      }
    }
    // 0 stands for "no equal root found". Rescanning "/data" under id 3 keeps 3, while a root not
    // yet in the map draws the next number.
    if (vol == 0) vol = state.next_volume_id.fetch_add(1);
    stop_volume_monitor(state, vol);
    state.areas.locations_changed();
    // The tables the views derived from the index this one replaces are stale.
    renew_generation(index);
    auto [it, inserted] = volumes->try_emplace(vol);
    // An existing entry means a rescan: the old index moves out so that its memory is freed after
    // the lock, not while others wait for the map.
    if (!inserted) retired.push_back(std::move(it->second));
    it->second = std::move(index);
    reg.vol = vol;
  }
  if (!retired.empty()) {
    // A rescan frees as much as it builds: without handing that back the
    // process would grow by the free space its heaps keep after each one.
    retired.clear();
    release_free_memory();
  }
  return reg;
}

void emit_index_removed(const AppHandle& app, const std::vector<AbsorbedVolume>& absorbed) {
  for (const AbsorbedVolume& a : absorbed) {
    std::string payload;
    JsonObjectWriter obj(payload);
    write_string_field(obj, "root", a.root);
    write_u32_field(obj, "vol", a.vol);
    write_string_field(obj, "into", a.into);
    end_json_object(obj);
    (void)app.emit_event("index-removed", payload);
  }
}

std::vector<ScanStats> list_scan_stats(AppState& state) {
  std::vector<ScanStats> rows;
  {
    auto volumes = state.volumes.lock();
    auto monitors = state.monitors.lock();
    rows.reserve(volumes->size());
    for (const auto& [id, index] : *volumes) {
      // A volume without a monitor entry passes nullptr, which yields mode off with a reason.
      auto m = monitors->find(id);
      rows.push_back(scan_stats_of(id, index, m == monitors->end() ? nullptr : &m->second));
    }
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt), a prefix first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ScanStats& a, const ScanStats& b) { return a.root < b.root; });
  return rows;
}

std::string cmd_list_indexed(AppState& state) {
  // The comma goes before each row but the first, so an empty registry gives "[]".
  std::string out = "[";
  bool first = true;
  for (const ScanStats& row : list_scan_stats(state)) {
    if (!first) out += ',';
    first = false;
    write_scan_stats(out, row);
  }
  out += ']';
  return out;
}

Result<std::string> cmd_forget_volume(AppState& state, VolumeId vol, LineSink& lines,
                                      const std::optional<std::string>& data_dir, const FileAccess& files) {
  // The monitor is stopped before its volume leaves the map.
  stop_volume_monitor(state, vol);
  std::optional<std::string> root;
  {
    auto volumes = state.volumes.lock();
    auto it = volumes->find(vol);
    if (it != volumes->end()) {
      // The moved root doubles as the "found" flag and outlives the erased entry, so the cache
      // file can be deleted without the volumes lock.
      root = std::move(it->second.root);
      volumes->erase(it);
    }
  }
  state.areas.locations_changed();
  if (!root) return make_error("volume not found");
  delete_index_cache(files, data_dir, *root);
  lines.line(fmt::format("[{}] forgotten (index + cache removed)", *root));
  return std::string("null");
}

}  // namespace vorlisk
