// A monitored location for the monitor's tests: one index behind a mutex that
// stands in for the volumes lock, and the announcements it received.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "index/volume_index.h"
#include "monitor/volume_monitor.h"

namespace vorlisk::testing {

class FakeLocation final : public MonitoredVolume {
 public:
  explicit FakeLocation(std::optional<VolumeIndex> index) : index_(std::move(index)) {}

  bool with_index(const std::function<void(VolumeIndex&)>& fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!index_) return false;
    fn(*index_);
    return true;
  }
  void emit_update(std::string_view payload) override {
    payloads.emplace_back(payload);
    emit_times.push_back(stamp ? stamp() : std::chrono::steady_clock::now());
  }

  // Runs `fn` under the lock (a rescan, a forget).
  void locked(const std::function<void(std::optional<VolumeIndex>&)>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(index_);
  }
  template <class T>
  T read(const std::function<T(const VolumeIndex&)>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(*index_);
  }
  std::vector<std::string> payloads_copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads;
  }

  std::vector<std::chrono::steady_clock::time_point> emit_times_copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return emit_times;
  }

  // The time recorded with an announcement (default: the clock at the call).
  std::function<std::chrono::steady_clock::time_point()> stamp;
  // Written under the lock (emit_update runs inside with_index).
  std::vector<std::string> payloads;
  std::vector<std::chrono::steady_clock::time_point> emit_times;

 private:
  std::mutex mutex_;
  std::optional<VolumeIndex> index_;
};

// A small drive index: D:\Docs (folder 30) with a.txt (31, 100 bytes).
inline VolumeIndex small_drive_index(std::string root = "D:") {
  ScanMap scan;
  scan[30] = ScanRecord{ROOT_FRN, "Docs", true, 0, 0, 0};
  scan[31] = ScanRecord{30, "a.txt", false, 100, 100, 1000};
  return build_volume_index(std::move(root), std::move(scan), Stopwatch(*real_clock()), METHOD_MFT);
}

}  // namespace vorlisk::testing
