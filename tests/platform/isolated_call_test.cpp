// Work in an isolated process: its answer comes back; a crash, an exception, a
// processor-time or memory limit, a hang and an over-long answer each end in
// their own status without touching the caller.
#include "platform/isolated_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

TEST(IsolatedCall, AnswersComeBack) {
  // At 3 MiB the answer only gets through if the caller reads while the child is still writing.
  std::string big(3u << 20, 'z');  // larger than a pipe holds at once
  auto result = run_isolated([&] { return std::optional<std::string>(big); }, {});
  EXPECT_EQ(result.status, IsolatedStatus::Done);
  EXPECT_EQ(result.output, big);
  // An empty optional is a normal end without an answer, so it is told apart from a crash.
  EXPECT_EQ(run_isolated([] { return std::optional<std::string>(); }, {}).status, IsolatedStatus::NoAnswer);
}

TEST(IsolatedCall, FailuresAndLimits) {
  int parent_state = 1;
  auto crash = run_isolated([&]() -> std::optional<std::string> {
    parent_state = 2;  // the child's copy only
    std::raise(SIGSEGV);
    return "unreached";
  }, {});
  EXPECT_EQ(crash.status, IsolatedStatus::Crashed);
  EXPECT_EQ(parent_state, 1);

  // The return type is spelled out because a lambda that only throws would be deduced as void.
  auto thrown = run_isolated([]() -> std::optional<std::string> { throw std::runtime_error("bad"); }, {});
  EXPECT_EQ(thrown.status, IsolatedStatus::Crashed);

  IsolationLimits memory;
  memory.memory_bytes = 64u << 20;
  auto hog = run_isolated([]() -> std::optional<std::string> {
    std::vector<std::string> grow;
    // The vector keeps every 16 MiB string alive, so the fourth reaches the 64 MiB limit; the loop
    // has no other way out.
    for (;;) grow.emplace_back(16u << 20, 'm');
  }, memory);
  EXPECT_EQ(hog.status, IsolatedStatus::Crashed);

  IsolationLimits cpu;
  cpu.cpu_seconds = 1;
  auto spin = run_isolated([]() -> std::optional<std::string> {
    // volatile keeps the compiler from removing the endless loop, which must really burn processor
    // time.
    volatile uint64_t sink = 0;
    for (;;) sink = sink + 1;
  }, cpu);
  EXPECT_EQ(spin.status, IsolatedStatus::Crashed);

  IsolationLimits wall;
  wall.wall_time = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto hang = run_isolated([]() -> std::optional<std::string> {
    // Sleeping uses almost no processor time, so only the wall-clock limit can end this child.
    std::this_thread::sleep_for(30s);
    return "late";
  }, wall);
  EXPECT_EQ(hang.status, IsolatedStatus::TimedOut);
  // Well under the 30 s sleep, which shows the child was cut off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  IsolationLimits small;
  // The limit is inclusive: 11 bytes are too many, exactly 10 still pass.
  small.max_output_bytes = 10;
  EXPECT_EQ(run_isolated([] { return std::optional<std::string>("eleven byte"); }, small).status,
            IsolatedStatus::TooLarge);
  EXPECT_EQ(run_isolated([] { return std::optional<std::string>("ten bytes!"); }, small).status,
            IsolatedStatus::Done);
}

TEST(IsolatedCall, SeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock or a
  // reallocation.
  std::vector<IsolatedResult> results(6);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // Length and letter both depend on i (2 gives "ccc"), so an answer delivered to the wrong
      // caller would show.
      results[i] = run_isolated([i] { return std::optional<std::string>(std::string(i + 1, 'a' + char(i))); }, {});
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, IsolatedStatus::Done);
    EXPECT_EQ(results[i].output, std::string(i + 1, 'a' + char(i)));
  }
}

}  // namespace
}  // namespace vorlisk
