// What the monitor benchmarks share: a location held in memory that the live
// code applies its changes to, and the real platform with its change lines
// dropped (a line per change would be most of the output and of the time).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <tuple>

#include "common/line_sink.h"
#include "index/volume_index.h"
#include "monitor/volume_monitor.h"
#include "platform/platform.h"

namespace vorlisk::bench {

class BenchLocation final : public MonitoredVolume {
 public:
  explicit BenchLocation(VolumeIndex index) : index_(std::move(index)) {}
  bool with_index(const std::function<void(VolumeIndex&)>& fn) override {
    std::lock_guard lock(mutex_);
    fn(index_);
    return true;
  }
  void emit_update(std::string_view) override {}
  // Whether a live record has the name `name`.
  bool holds(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (uint32_t i = index_.record_count(); i-- > 0;) {
      if (!index_.records[i].deleted && index_.name(i) == name) return true;
    }
    return false;
  }
  std::tuple<uint64_t, uint64_t, uint64_t> totals() {
    std::lock_guard lock(mutex_);
    return {index_.files, index_.dirs, index_.total_bytes};
  }

 private:
  std::mutex mutex_;
  VolumeIndex index_;
};

class QuietLines final : public LineSink {
 public:
  void line(std::string_view) override {}
};
struct QuietPlatform final : LinuxPlatform {
  QuietPlatform() : LinuxPlatform(PlatformSeams{.lines = std::make_shared<QuietLines>()}) {}
};

}  // namespace vorlisk::bench
