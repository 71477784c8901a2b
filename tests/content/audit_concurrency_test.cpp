// The audit job with all its workers: items shared copies hashed through the
// one cache, every item judged once, progress values unique.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "content/audit.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

TEST(AuditConcurrency, SharedCopiesAndUniqueProgress) {
  AuditPlan plan;
  for (int i = 0; i < 400; ++i) {
    std::string name = "n" + std::to_string(i % 20);
    plan.items.push_back({"/a/" + std::to_string(i) + "/" + name, name, 10});
    plan.candidates[{name, 10}] = {"/b/" + name, "/c/" + name};
  }
  plan.total = plan.items.size();
  // Every file reads "same", but the copies under /b/ cannot be read.
  struct Files final : LinuxFileAccess {
    mutable std::mutex lock;
    mutable std::map<std::string, int> hashed;
    Result<uint32_t> read_file_attributes(const std::string&) const override { return 0u; }
    Result<FileIdentity> read_file_identity(const std::string& p) const override {
      return FileIdentity{1, std::hash<std::string>()(p)};
    }
    std::optional<ReadOnlyFile> open_file(const std::string& p, IoError& error) const override {
      std::lock_guard g(lock);
      ++hashed[p];
      if (p.rfind("/b/", 0) == 0) {
        error = IoError{EIO, "unreadable"};
        return std::nullopt;
      }
      return testing::memory_file("same");
    }
  } files;
  std::mutex& lock = files.lock;
  std::map<std::string, int>& hashed = files.hashed;
  std::multiset<uint64_t> events;
  std::atomic<bool> cancel{false};
  auto report = audit_worker_pool(plan, cancel, [&](uint64_t done, uint64_t) {
    std::lock_guard g(lock);
    events.insert(done);
  }, testing::with_files(files), AuditOptions{8});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->covered, 400u);
  EXPECT_EQ(report->safe_paths.size(), 400u);
  EXPECT_EQ(events.size(), 40u);
  EXPECT_EQ(std::set<uint64_t>(events.begin(), events.end()).size(), 40u);
  // Copies are shared by twenty files each; racing misses may hash one twice at most per worker.
  for (const auto& [path, n] : hashed) {
    if (path.rfind("/a/", 0) == 0) EXPECT_EQ(n, 1) << path;
    else EXPECT_LE(n, 8) << path;
  }
}

}  // namespace
}  // namespace vorlisk
