// The system's clock: std::chrono's steady and system clocks and the thread's
// sleep.
#include <algorithm>
#include <thread>

#include "platform/clock.h"

namespace vorlisk {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

  int64_t wall_now_ms() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : ms;
  }

  void sleep_for(std::chrono::milliseconds duration) const override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }

  // The stop flags are plain atomics that nobody signals, so the pause looks
  // at the flag between slices of STOP_NOTICE.
  bool sleep_unless_stopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop) const override {
    const SteadyTime end = steady_now() + duration;
    while (!stop.load(std::memory_order_acquire)) {
      const SteadyTime now = steady_now();
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, STOP_NOTICE));
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<const Clock> real_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace vorlisk
