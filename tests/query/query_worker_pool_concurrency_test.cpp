// Designated initializers name only the options a call sets; GCC 12 warns on the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The evaluation's workers live as long as the process: an evaluation hands its
// record ranges to threads that wait between queries instead of starting and
// joining threads of its own, and the pool runs every task exactly once
// whoever claims it.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "query/query_eval.h"
#include "index/worker_pool.h"
#include "support/index_builder.h"

namespace vorlisk {
namespace {

// The thread ids of this process.
std::set<std::string> process_threads() {
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  }
  closedir(dir);
  return ids;
}

TEST(QueryWorkerPool, EvaluationsReuseTheSameThreads) {
  ScanMap scan;
  for (Frn frn = 100; frn < 100 + 20'000; ++frn) {
    scan[frn] = ScanRecord{ROOT_FRN, "file_" + std::to_string(frn % 977), false, frn, frn, static_cast<int64_t>(frn)};
  }
  VolumeIndex index = build_volume_index("C:", std::move(scan), Stopwatch(*real_clock()), METHOD_MFT);
  const ParsedQuery q = parse_query("file_1");
  std::vector<uint32_t> expected;
  run_query_on_volume(index, q, expected, {.max_workers = 1});
  const std::set<std::string> before = process_threads();
  std::vector<uint32_t> out;
  run_query_on_volume(index, q, out, {.max_workers = 8});
  EXPECT_EQ(out, expected);
  const std::set<std::string> after_first = process_threads();
  EXPECT_GT(after_first.size(), before.size()) << "the workers stay after the first evaluation";
  for (int i = 0; i < 20; ++i) {
    out.clear();
    run_query_on_volume(index, q, out, {.max_workers = 8});
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(process_threads(), after_first) << "later evaluations start no threads";
}

TEST(QueryWorkerPool, EveryTaskRunsOnceFromConcurrentCallers) {
  WorkerPool pool(3);
  constexpr unsigned TASKS = 50;
  constexpr int CALLERS = 4;
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> runs(CALLERS);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(TASKS);
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 100; ++round) {
        pool.run(TASKS, [&](unsigned k) { runs[c][k].fetch_add(1); });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < CALLERS; ++c) {
    for (unsigned k = 0; k < TASKS; ++k) EXPECT_EQ(runs[c][k].load(), 100) << "caller " << c << " task " << k;
  }
  pool.run(0, [](unsigned) { ADD_FAILURE() << "no task to run"; });
}

}  // namespace
}  // namespace vorlisk
