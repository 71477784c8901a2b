// The content search pool with all its threads: every candidate is handed out
// once and counted once, hits come back in candidate order, progress never runs
// backwards, and a cancel stops the handing out while files in hand finish.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "content/content_scan.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

class PoolTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST_F(PoolTest, EveryCandidateOnceInOrder) {
  std::vector<ContentCandidate> candidates;
  std::vector<uint64_t> expected;
  for (int i = 0; i < 300; ++i) {
    std::string path = (dir_ / ("f" + std::to_string(i) + ".txt")).string();
    bool hit = i % 7 == 3;
    std::ofstream(path) << (hit ? "some NEEDLE text" : "other words") << std::string(i * 37, '.');
    candidates.push_back({path, fs::file_size(path)});
    if (hit) expected.push_back(static_cast<uint64_t>(i));
  }
  std::atomic<bool> cancel{false};
  std::mutex lock;
  uint64_t last_done = 0;
  auto outcome = content_search_pool(candidates, "needle", false, cancel, [&](uint64_t done, uint64_t total, uint64_t hits) {
    std::lock_guard guard(lock);
    EXPECT_GE(done, last_done);
    EXPECT_EQ(total, 300u);
    EXPECT_LE(hits, expected.size());
    last_done = done;
  }, *real_platform());
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->matches, expected);
  EXPECT_EQ(outcome->scanned, 300u);
}

TEST_F(PoolTest, CancelStopsHandingOut) {
  std::vector<ContentCandidate> candidates;
  for (int i = 0; i < 200; ++i) candidates.push_back({(dir_ / ("d" + std::to_string(i) + ".pdf")).string(), 10});
  std::atomic<bool> cancel{false};
  std::atomic<int> extractions{0};
  ContentScanOptions io;
  io.workers = 4;
  io.document = [&](const std::string&, ExtractKind) -> std::optional<std::string> {
    if (++extractions == 5) cancel.store(true);
    return std::string("needle");
  };
  auto outcome = content_search_pool(candidates, "needle", false, cancel, {}, *real_platform(), io);
  ASSERT_TRUE(outcome.ok());
  const uint64_t counted = outcome->scanned + outcome->skipped + outcome->skipped_cloud;
  EXPECT_GE(counted, 5u);
  EXPECT_LE(counted, 5u + io.workers);  // at most one more file in each worker's hand
  EXPECT_EQ(outcome->matches.size(), outcome->scanned);
  EXPECT_TRUE(std::is_sorted(outcome->matches.begin(), outcome->matches.end()));
}

}  // namespace
}  // namespace vorlisk
