// The clock as the program reads it: the steady time that paces, deadlines and
// measured durations count on, the wall time that records and age filters are
// dated by, and the pause of the calling thread. Every reading of time and
// every pause outside the platform layer goes through a Clock handed to the
// routine (its environment, its context or a parameter), so that a test hands
// in a clock that moves only when the test moves it. The real one is
// real_clock(), one for the process.
//
// Every member may be called from many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vorlisk {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The steady (monotonic) time.
  virtual SteadyTime steady_now() const = 0;
  // The wall time in milliseconds since 1970-01-01 UTC, 0 before 1970.
  virtual int64_t wall_now_ms() const = 0;
  // Pauses the calling thread for `duration` (none when it is not positive).
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
  // Pauses the calling thread for `duration` or until `stop` is raised,
  // whichever comes first; true when the whole pause passed with `stop` down.
  // The stop is seen within STOP_NOTICE of its raise.
  virtual bool sleep_unless_stopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop) const = 0;

  static constexpr std::chrono::milliseconds STOP_NOTICE{20};
};

// The system's clock, one for the process.
std::shared_ptr<const Clock> real_clock();

// A start on a clock and the time since it: the measured durations (a build,
// a search, a pass).
class Stopwatch {
 public:
  explicit Stopwatch(const Clock& clock) : clock_(&clock), start_(clock.steady_now()) {}

  Clock::SteadyTime start() const { return start_; }
  std::chrono::steady_clock::duration elapsed() const { return clock_->steady_now() - start_; }
  // The time since the start in milliseconds, whole or with the fraction; 0
  // when the clock reads earlier than the start.
  std::chrono::milliseconds elapsed_whole_ms() const {
    const auto passed = elapsed();
    return passed.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(passed)
                              : std::chrono::milliseconds{0};
  }
  double elapsed_ms() const {
    const double ms = std::chrono::duration<double, std::milli>(elapsed()).count();
    return ms > 0 ? ms : 0.0;
  }

 private:
  const Clock* clock_;
  Clock::SteadyTime start_;
};

}  // namespace vorlisk
