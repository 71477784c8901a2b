// A clock that moves only when the test moves it: its steady and wall times
// start at fixed points and go on by advance() and by the pauses asked of it,
// which it records and does not wait out (a pause moves both times on by its
// length, so a paced loop runs through at once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace vorlisk::testing {

class FakeClock final : public Clock {
 public:
  // 2023-11-14 22:13:20 UTC.
  static constexpr int64_t DEFAULT_WALL_MS = 1'700'000'000'000;

  explicit FakeClock(int64_t wall_ms = DEFAULT_WALL_MS) : wall_ms_(wall_ms) {}

  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    ++readings_;
    return steady_;
  }
  int64_t wall_now_ms() const override {
    std::lock_guard lock(mutex_);
    ++readings_;
    return wall_ms_;
  }
  void sleep_for(std::chrono::milliseconds duration) const override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(duration);
    if (duration.count() > 0) move_on(duration);
  }
  bool sleep_unless_stopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop) const override {
    if (stop.load(std::memory_order_acquire)) return false;
    sleep_for(duration);
    return !stop.load(std::memory_order_acquire);
  }

  // Moves both times on.
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    move_on(by);
  }
  // Sets the steady time (a test that plays a clock reading back, an earlier
  // one too); the wall time stays.
  void set_steady(SteadyTime at) {
    std::lock_guard lock(mutex_);
    steady_ = at;
  }
  void set_wall_ms(int64_t ms) {
    std::lock_guard lock(mutex_);
    wall_ms_ = ms;
  }
  // The pauses asked so far, in order.
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  // How many times either time was read.
  uint64_t readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
  }

 private:
  void move_on(std::chrono::steady_clock::duration by) const {
    steady_ += by;
    wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
  }

  mutable std::mutex mutex_;
  mutable SteadyTime steady_{std::chrono::hours(1000)};
  mutable int64_t wall_ms_;
  mutable std::vector<std::chrono::milliseconds> pauses_;
  mutable uint64_t readings_ = 0;
};

}  // namespace vorlisk::testing
