// A folder inside an indexed folder location rescanned by itself: only that
// subtree is read again, what changed in it is spliced into the covering
// index, and the index equals a fresh walk of the whole tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "app/registry.h"
#include "index/roots.h"
#include "platform/dir_listing.h"
#include "scan/commands/scan_commands.h"
#include "support/app_fixture.h"
#include "support/index_compare.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// The system's lister, noting every folder it lists or reads the times of.
class NotingLister final : public DirLister {
 public:
  PathQuery query_path(const std::string& path) override { return system_dir_lister().query_path(path); }
  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    note(path);
    return system_dir_lister().list(path, follow_link, sink);
  }
  uint32_t list_at(const FolderPlace& place, bool follow_link, const DirEntrySink& sink,
                   std::unique_ptr<OpenFolder>* keep) override {
    note(place.path);
    return system_dir_lister().list_at(place, follow_link, sink, keep);
  }
  std::optional<FolderTimes> folder_times(const std::string& path) override {
    note(path);
    return system_dir_lister().folder_times(path);
  }
  std::set<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(read_, {});
  }

 private:
  void note(const std::string& path) {
    std::lock_guard lock(mutex_);
    read_.insert(path);
  }
  std::mutex mutex_;
  std::set<std::string> read_;
};

void write_file(const fs::path& path, size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'y'); }

TEST(SubtreeRescan, OnlyTheSubtreeIsReadAndTheIndexEqualsAFreshWalk) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "work" / "src" / "old");
  fs::create_directories(root / "other" / "deep");
  write_file(root / "work" / "src" / "main.c", 4000);
  write_file(root / "work" / "src" / "old" / "gone.c", 100);
  write_file(root / "work" / "notes.txt", 10);
  write_file(root / "other" / "deep" / "o.bin", 70000);

  auto platform = std::make_shared<testing::TestPlatform>();
  NotingLister lister;
  platform->lister = &lister;
  AppOptions options;
  options.platform = platform;
  AppHandle app = AppHandle::create(std::move(options));
  Result<std::string> first = scan_path(app, root.string());
  ASSERT_TRUE(first.ok()) << first.error();

  // Changes inside the subtree, and one outside it that the rescan must not see.
  write_file(root / "work" / "src" / "main.c", 90000);
  fs::remove_all(root / "work" / "src" / "old");
  fs::create_directories(root / "work" / "src" / "new" / "inner");
  write_file(root / "work" / "src" / "new" / "inner" / "n.c", 3);
  write_file(root / "work" / "src" / "caf\xe9.h", 20);
  fs::rename(root / "work" / "notes.txt", root / "work" / "notes.md");
  write_file(root / "other" / "outside.txt", 5);
  const auto before = [&] {
    auto volumes = app.state().volumes.lock();
    return testing::indexed_entries(volumes->begin()->second);
  }();
  lister.take();

  Result<std::string> again = scan_path(app, (root / "work").string());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->find("\"root\":\"" + root.string() + "\""), std::string::npos) << *again;

  const std::string work = (root / "work").string();
  const auto inside = [&](const std::string& path) { return path == work || is_within_root(path, work); };
  for (const std::string& read : lister.take()) EXPECT_TRUE(inside(read)) << read << " was read again";

  // Inside the subtree the index is a fresh walk's; outside it is as before
  // (the file made outside is not seen), the totals of the folders above aside.
  const auto fresh = testing::indexed_entries(testing::fresh_walk_index(root.string()));
  auto volumes = app.state().volumes.lock();
  ASSERT_EQ(volumes->size(), 1u);
  const VolumeIndex& index = volumes->begin()->second;
  const auto now = testing::indexed_entries(index);
  size_t compared = 0;
  for (const auto& [path, e] : fresh) {
    if (!inside(path)) continue;
    ++compared;
    auto it = now.find(path);
    ASSERT_NE(it, now.end()) << "missing " << path;
    EXPECT_TRUE(it->second == e) << "differs " << path;
  }
  for (const auto& [path, e] : now) {
    if (inside(path)) {
      EXPECT_TRUE(fresh.contains(path)) << "extra " << path;
    } else if (path != work && !is_within_root(work, path)) {
      ASSERT_TRUE(before.contains(path)) << path;
      EXPECT_TRUE(before.at(path) == e) << "outside, changed: " << path;
    }
  }
  EXPECT_EQ(compared, 8u);
  EXPECT_FALSE(now.contains((root / "other" / "outside.txt").string()));
  // The root total follows the subtree's new sizes.
  uint64_t expected_total = 0;
  for (const auto& [path, e] : now) expected_total += e.alloc_size;  // a folder's own blocks too
  EXPECT_EQ(index.total_bytes, expected_total);
  // ...and the location's own folder, as the system counts its blocks.
  struct stat own{};
  ASSERT_EQ(::lstat(root.c_str(), &own), 0);
  EXPECT_EQ(index.root_alloc_size, static_cast<uint64_t>(own.st_blocks) * 512);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), expected_total + index.root_alloc_size);
  volumes.unlock();
  app.wait_background_threads();
}

TEST(SubtreeRescan, AFolderMadeAfterTheScanIsBroughtInByItsParent) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a");
  AppHandle app = testing::make_app();
  ASSERT_TRUE(scan_path(app, root.string()).ok());
  fs::create_directories(root / "a" / "later" / "x");
  write_file(root / "a" / "later" / "x" / "f", 1);
  Result<std::string> got = scan_path(app, (root / "a" / "later").string());
  ASSERT_TRUE(got.ok()) << got.error();
  VolumeIndex fresh = testing::fresh_walk_index(root.string());
  auto volumes = app.state().volumes.lock();
  EXPECT_EQ(testing::index_differences(volumes->begin()->second, fresh), std::vector<std::string>{});
  volumes.unlock();
  app.wait_background_threads();
}

}  // namespace
}  // namespace vorlisk
