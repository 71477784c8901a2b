// Starting workers when the system refuses threads: the work is still done, on
// the threads that did start or else on the calling thread.
#include "common/worker_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

namespace vorlisk {
namespace {

std::atomic<int> g_allowed{0};

// Starts as many threads as g_allowed says, then refuses.
Status limited_start(std::thread& out, std::function<void()> body) {
  if (g_allowed.fetch_sub(1) <= 0) return make_error("Resource temporarily unavailable");
  return start_thread(out, std::move(body));
}

TEST(WorkerStart, RefusedThreadsLeaveTheWorkToTheOthersOrTheCaller) {
  for (int allowed : {0, 1, 3}) {
    g_allowed = allowed;
    std::atomic<int> next{0};
    std::mutex lock;
    std::set<std::thread::id> ran_on;
    std::atomic<int> done{0};
    auto worker = [&] {
      {
        std::lock_guard guard(lock);
        ran_on.insert(std::this_thread::get_id());
      }
      while (next.fetch_add(1) < 100) done.fetch_add(1);
    };
    size_t threads = run_on_workers(4, worker, limited_start);
    EXPECT_EQ(threads, static_cast<size_t>(allowed)) << allowed;
    EXPECT_EQ(done.load(), 100) << "every item, with " << allowed << " threads";
    if (allowed == 0) {
      EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      EXPECT_FALSE(ran_on.contains(std::this_thread::get_id()));
    }
  }
  std::thread t;
  EXPECT_TRUE(start_thread(t, [] {}).ok());
  t.join();
}

}  // namespace
}  // namespace vorlisk
