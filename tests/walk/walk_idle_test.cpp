// A walk worker that finds the queue empty while another still lists sleeps
// until a folder is queued or the walk ends: on a busy machine its processor
// time goes to the listing workers and to other programs.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "walk/folder_walk.h"
#include "walk/walk_state.h"

namespace vorlisk {
namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// An idle worker is held for this long while the root is being "listed".
constexpr auto HELD_FOR = std::chrono::milliseconds(500);
// What it may spend in that time: a sleeper spends next to nothing, a worker
// that looks again and again spends most of a processor even on a busy machine.
constexpr double MOST_CPU_SECONDS = 0.02;

struct IdleOutcome {
  double cpu_seconds = -1;
  std::optional<WalkItem> item;
};

// Takes the root as a listing worker would, starts an idle worker on next(),
// holds it for HELD_FOR, then ends the listing with `finish` and answers what
// the idle worker spent and got.
template <class Finish>
IdleOutcome hold_idle_worker(WalkState& state, const Finish& finish) {
  std::optional<WalkItem> root = state.pop();
  EXPECT_TRUE(root.has_value());
  IdleOutcome outcome;
  std::atomic<bool> started{false};
  std::thread idle([&] {
    const double before = thread_cpu_seconds();
    started.store(true);
    outcome.item = state.next();
    outcome.cpu_seconds = thread_cpu_seconds() - before;
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(HELD_FOR);
  finish(*root);
  idle.join();
  return outcome;
}

TEST(WalkIdle, AnIdleWorkerSleepsUntilTheWalkEnds) {
  WalkState state("/", DEFAULT_IDLE_WAIT);
  IdleOutcome outcome = hold_idle_worker(state, [&](const WalkItem&) { state.finish_one(); });
  EXPECT_FALSE(outcome.item.has_value()) << "the walk is over: nothing more to list";
  EXPECT_LT(outcome.cpu_seconds, MOST_CPU_SECONDS) << "processor time spent waiting for " << HELD_FOR.count() << " ms";
  EXPECT_TRUE(state.done());
}

TEST(WalkIdle, AnIdleWorkerSleepsUntilAFolderIsQueued) {
  WalkState state("/", DEFAULT_IDLE_WAIT);
  IdleOutcome outcome = hold_idle_worker(state, [&](const WalkItem&) {
    std::vector<WalkItem> found{WalkItem{FIRST_WALK_FRN, "/sub"}};
    state.push_all(found);
    state.finish_one();
  });
  ASSERT_TRUE(outcome.item.has_value()) << "the queued folder is handed to the idle worker";
  EXPECT_EQ(outcome.item->path, "/sub");
  EXPECT_LT(outcome.cpu_seconds, MOST_CPU_SECONDS) << "processor time spent waiting for " << HELD_FOR.count() << " ms";
  EXPECT_FALSE(state.done());
  state.finish_one();
  EXPECT_TRUE(state.done());
}

}  // namespace
}  // namespace vorlisk
