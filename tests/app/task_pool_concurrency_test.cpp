// A task that awaits a blocking job frees its worker for the wait: with every
// worker awaiting a long scan, other tasks (a search) still run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/runtime.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, AwaitingBlockingJobsLeavesWorkersForOtherTasks) {
  AppOptions options;
  options.task_workers = 2;
  AppHandle app = AppHandle::create(options);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> scanning{0};
  std::vector<std::future<Result<int>>> scans;
  for (int i = 0; i < 2; ++i) {
    scans.push_back(app.tasks().spawn([app, released, &scanning] {
      return app.blocking().run([released, &scanning] {
        scanning.fetch_add(1);
        released.wait();
        return 7;
      });
    }));
  }
  while (scanning.load() < 2) std::this_thread::yield();  // both workers are awaiting now
  std::future<int> search = app.tasks().spawn([] { return 42; });
  ASSERT_EQ(search.wait_for(60s), std::future_status::ready) << "a search must not wait for the scans";
  EXPECT_EQ(search.get(), 42);
  release.set_value();
  for (auto& scan : scans) EXPECT_EQ(*scan.get(), 7);
  // The spares retire once the workers are back; the pool keeps working.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(app.tasks().spawn([i] { return i; }).get(), i);
}

}  // namespace
}  // namespace vorlisk
