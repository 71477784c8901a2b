// Live-monitor start and stop: the monitors map entries and the monitor threads.
#include "app/monitor_control.h"

#include <fmt/format.h>


#include "app/runtime.h"

namespace vorlisk {

bool monitor_is_live(const MonitorEntry& entry) {
  return entry.running && entry.running->load(std::memory_order_acquire);
}

bool volume_is_live(AppState& state, VolumeId vol) {
  auto monitors = state.monitors.lock();
  auto it = monitors->find(vol);
  return it != monitors->end() && monitor_is_live(it->second);
}

void start_volume_monitor(const AppHandle& app, VolumeId vol, char32_t letter, uint64_t journal_id,
                          uint64_t start_usn, std::string folder_root,
                          std::function<void(const AppHandle&, SharedFlag stop)> bring_current, bool restored) {
  MonitorEntry entry{make_shared_flag(false), make_shared_flag(true)};
  // A folder's monitor follows the change feed and says what it is by its report.
  if (!folder_root.empty()) entry.mode = LiveMode::feed;
  {
    auto monitors = app.state().monitors.lock();
    auto [it, inserted] = monitors->try_emplace(vol, entry);
    if (!inserted) {
      // Two registrations of one location overlapped: only the newest monitor runs on.
      it->second.stop->store(true);
      it->second = entry;
    }
  }
  MonitorStart start{entry.stop,           journal_id, start_usn, letter, vol, std::move(folder_root), entry.live,
                     std::move(bring_current), restored};
  SharedFlag running = entry.running;
  Status started = app.spawn_background([start, running](AppHandle own) {
    own.monitor_body()(own, start);
    // The entry stays in the map (only stop and forget remove it), but a monitor
    // that ended by itself delivers nothing any more.
    running->store(false, std::memory_order_release);
  });
  if (!started.ok()) {
    running->store(false);
    {
      auto monitors = app.state().monitors.lock();
      auto it = monitors->find(vol);
      if (it != monitors->end() && it->second.stop == entry.stop) monitors->erase(it);
    }
    app.lines().line(fmt::format("[{}] live monitor could not start: {}", vol, started.error()));
  }
}

void stop_volume_monitor(AppState& state, VolumeId vol) {
  auto monitors = state.monitors.lock();
  auto it = monitors->find(vol);
  if (it == monitors->end()) return;
  it->second.stop->store(true);
  monitors->erase(it);
}

void stop_all_monitors(AppState& state) {
  auto monitors = state.monitors.lock();
  for (auto& [vol, entry] : *monitors) entry.stop->store(true);
  monitors->clear();
}

}  // namespace vorlisk
