// The system's clock: its wall time against the system's own, its steady time
// and pauses, and a pause that a raised stop cuts short.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "support/fake_clock.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

TEST(RealClock, WallTimeIsTheSystemsInMilliseconds) {
  const Clock& clock = *real_clock();
  const int64_t before_s = static_cast<int64_t>(std::time(nullptr));
  const int64_t ms = clock.wall_now_ms();
  const int64_t after_s = static_cast<int64_t>(std::time(nullptr));
  // The system's time has whole seconds, so the milliseconds are cut to seconds before comparing:
  // 10'400 ms counts as 10 and fits between readings of 10 and 11.
  EXPECT_GE(ms / 1000, before_s);
  EXPECT_LE(ms / 1000, after_s);
  EXPECT_EQ(real_clock().get(), real_clock().get()) << "one clock for the process";
}

TEST(RealClock, APauseLastsItsLengthAndAStopCutsItShort) {
  const Clock& clock = *real_clock();
  std::atomic<bool> stop{false};
  const Stopwatch whole(clock);
  // True means that the pause ran its full length, false that the flag ended it.
  EXPECT_TRUE(clock.sleep_unless_stopped(30ms, stop));
  EXPECT_GE(whole.elapsed(), 30ms);
  const Stopwatch plain(clock);
  clock.sleep_for(10ms);
  EXPECT_GE(plain.elapsed(), 10ms);
  clock.sleep_for(-5ms);  // nothing to wait

  // A pause of ten minutes ends once another thread raises the flag.
  std::atomic<bool> pausing{false};
  // Waits for pausing, so the flag is not raised while the test is still preparing. It may still
  // rise just before the pause begins, which gives false as well.
  std::thread raiser([&] {
    while (!pausing.load()) std::this_thread::yield();
    stop.store(true);
  });
  const Stopwatch cut(clock);
  pausing.store(true);
  EXPECT_FALSE(clock.sleep_unless_stopped(std::chrono::minutes(10), stop));
  raiser.join();
  // A wide bound for a busy machine, yet far below the ten minutes asked for.
  EXPECT_LT(cut.elapsed(), std::chrono::minutes(1));
  EXPECT_FALSE(clock.sleep_unless_stopped(10ms, stop)) << "a raised flag: no pause at all";
}

TEST(Stopwatch, WholeAndFractionalMillisecondsNeverNegative) {
  testing::FakeClock clock;
  const Stopwatch start(clock);
  clock.advance(2'500us);
  // 2'500 µs are 2.5 ms; the whole count drops the fraction and does not round up to 3.
  EXPECT_EQ(start.elapsed_whole_ms(), 2ms);
  EXPECT_DOUBLE_EQ(start.elapsed_ms(), 2.5);
  // One second before the start: the difference would be -1000 ms, and both readings give 0
  // instead.
  clock.set_steady(start.start() - 1s);
  EXPECT_EQ(start.elapsed_whole_ms(), 0ms);
  EXPECT_EQ(start.elapsed_ms(), 0.0);
}

TEST(FakeClock, PausesAreRecordedAndMoveBothTimesOn) {
  testing::FakeClock clock(1'000);
  const Clock::SteadyTime t0 = clock.steady_now();
  std::atomic<bool> stop{false};
  clock.sleep_for(250ms);
  EXPECT_TRUE(clock.sleep_unless_stopped(50ms, stop));
  stop.store(true);
  EXPECT_FALSE(clock.sleep_unless_stopped(50ms, stop));
  // The pause asked for after the flag was raised is neither recorded nor added to the time: 250 +
  // 50 = 300 ms, which takes the wall time from 1'000 to 1'300.
  EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::milliseconds>{250ms, 50ms}));
  EXPECT_EQ(clock.steady_now() - t0, 300ms);
  EXPECT_EQ(clock.wall_now_ms(), 1'300);
}

}  // namespace
}  // namespace vorlisk
