// AppState's starting values, and the runtime: blocking jobs never take a task
// worker, a job that throws becomes a failure text, and an application handle
// may be dropped last on a thread of its own pools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/app_fixture.h"
#include "app/registry.h"
#include "app/runtime.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

TEST(AppStateTest, StartsEmpty) {
  AppHandle app = testing::make_app();
  AppState& s = app.state();
  EXPECT_EQ(s.next_volume_id.load(), 1u);
  EXPECT_TRUE(s.volumes.lock()->empty());
  EXPECT_TRUE(s.monitors.lock()->empty());
  EXPECT_EQ(cmd_list_indexed(s), "[]");
}

// The areas' states: one of each kind per application, made on first use and
// kept; a kind that asks to be told hears of every change of the locations, and
// one made after a change has heard of none.
struct ToldState {
  int told = 0;
  void locations_changed() { ++told; }
};
struct QuietState {
  int value = 0;
};

TEST(AppStateTest, AreaStatesAreOnePerApplicationAndHearOfLocationChanges) {
  AppHandle first = testing::make_app();
  AppHandle second = testing::make_app();
  AreaStates& areas = first.state().areas;
  ToldState& told = areas.get<ToldState>();
  EXPECT_EQ(&told, &areas.get<ToldState>());
  EXPECT_NE(&told, &second.state().areas.get<ToldState>());
  areas.get<QuietState>().value = 7;
  EXPECT_EQ(areas.get<QuietState>().value, 7);

  register_volume(first.state(), testing::make_index("C:"));
  EXPECT_EQ(told.told, 1);
  (void)cmd_forget_volume(first.state(), 1);
  EXPECT_EQ(told.told, 2);
  EXPECT_EQ(second.state().areas.get<ToldState>().told, 0);
}

TEST(RuntimeTest, BlockingJobsDoNotOccupyTaskWorkers) {
  AppOptions options;
  options.task_workers = 1;
  AppHandle app = AppHandle::create(std::move(options));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The only task worker awaits a blocking job that waits for a second task:
  // with the job on the task pool this would never finish.
  auto first = app.tasks().spawn([&] {
    return app.blocking().run([released] {
      released.wait();
      return 42;
    });
  });
  auto second = app.tasks().spawn([&] { return 1; });
  // ...and a spare thread stands in for the awaiting worker, so the second task
  // runs meanwhile.
  EXPECT_EQ(second.wait_for(60s), std::future_status::ready);
  release.set_value();
  Result<int> r = first.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 42);
  EXPECT_EQ(second.get(), 1);
}

TEST(RuntimeTest, BlockingPoolRunsJobsSideBySideAndReportsThrows) {
  AppHandle app = testing::make_app();
  std::atomic<int> waiting{0};
  auto job = [&] {
    ++waiting;
    // Every job waits until all four run at once.
    for (int i = 0; i < 60000 && waiting.load() < 4; ++i) std::this_thread::sleep_for(1ms);  // up to a minute
    return waiting.load();
  };
  std::vector<std::future<Result<int>>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return app.blocking().run(job); }));
  for (auto& f : runs) {
    Result<int> r = f.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 4);
  }
  Result<int> thrown = app.blocking().run([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), "boom");
  Result<void> fine = app.blocking().run([] {});
  EXPECT_TRUE(fine.ok());
}

TEST(RuntimeTest, LastHandleMayBeDroppedOnItsOwnWorker) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    AppHandle app = testing::make_app();
    app.tasks().post([app, &done]() mutable {
      (void)app.blocking().run([] { return 0; });
      // The test's handle is gone by now; this one is the last.
      std::this_thread::sleep_for(20ms);
      app = testing::make_app();
      done.set_value();
    });
  }
  EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace vorlisk
