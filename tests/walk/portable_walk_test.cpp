// The portable walk: where it differs from the tuned walk (links are non-folders,
// every unopenable folder counts, times before 1970 are 0, the counter holds the
// running total) and its root checks.
#include "platform/file_access.h"
#include "walk/portable_walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/recording_sink.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;
  Tree() {
    char tmpl[] = "/tmp/vorlisk-pwalk-XXXXXX";
    root = mkdtemp(tmpl);
  }
  ~Tree() { fs::remove_all(root); }
};

const ScanRecord* named(const ScanMap& map, const std::string& name) {
  for (const auto& [frn, rec] : map) {
    if (rec.name == name) return &rec;
  }
  return nullptr;
}

TEST(PortableWalk, LinksAreFilesAndOldTimesAreZero) {
  Tree t;
  fs::create_directories(t.root + "/sub/inner");
  std::ofstream(t.root + "/sub/inner/f.txt") << "12345";
  std::ofstream(t.root + "/old.txt") << "x";
  timespec times[2] = {{-86'400, 0}, {-86'400, 0}};  // 1969-12-31
  ASSERT_EQ(utimensat(AT_FDCWD, (t.root + "/old.txt").c_str(), times, 0), 0);
  fs::create_directory_symlink("sub", t.root + "/junction");
  std::atomic<uint64_t> counter{0};
  auto lines = std::make_shared<testing::RecordingLineSink>();
  testing::TestPlatform platform;
  platform.sink = lines;
  Result<VolumeIndex> index = portable_walk_index(t.root, counter, platform, *real_clock());
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->method, "WALK");
  EXPECT_EQ(index->records.size(), 5u) << "nothing below the link";
  EXPECT_EQ(counter.load(), 5u);
  EXPECT_EQ(lines->take(), "");

  std::atomic<uint64_t> again{0};
  ScanMap map;
  {
    WalkState state(t.root);
    portable_walk_worker(state, again, platform);
    map = to_scan_map(std::move(state.found));
  }
  const ScanRecord* link = named(map, "junction");
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(link->is_dir);
  EXPECT_EQ(named(map, "old.txt")->mtime_ms, 0);
  EXPECT_GT(named(map, "f.txt")->mtime_ms, 0);
  EXPECT_EQ(named(map, "f.txt")->size, 5u);
  EXPECT_EQ(named(map, "f.txt")->alloc_size, 5u);
  EXPECT_EQ(named(map, "inner")->size, 0u);
}

TEST(PortableWalk, RootChecks) {
  Tree t;
  std::ofstream(t.root + "/file") << "x";
  fs::create_directory(t.root + "/empty");
  fs::create_directory_symlink("empty", t.root + "/link");
  struct Case {
    std::string root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {t.root + "/missing", "cannot access " + t.root + "/missing (No such file or directory (os error 2))"},
      {t.root + "/file", t.root + "/file is not a directory"},
      {t.root + "/link", t.root + "/link is not a directory"},
      {t.root + "/empty", "walk of " + t.root + "/empty found nothing (empty or access denied)"},
  };
  for (const Case& c : cases) {
    std::atomic<uint64_t> counter{0};
    testing::TestPlatform platform;
    platform.sink = std::make_shared<testing::RecordingLineSink>();
    Result<VolumeIndex> index = portable_walk_index(c.root, counter, platform, *real_clock());
    ASSERT_FALSE(index.ok()) << c.root;
    EXPECT_EQ(index.error(), c.error);
  }
}

TEST(PortableWalk, UnopenableFoldersAreCounted) {
  // A queued folder that vanished before it was listed fails to open for a
  // reason other than a refusal; the portable walk counts it all the same.
  Tree t;
  std::ofstream(t.root + "/keep") << "x";
  WalkState state(t.root);
  state.queue.push_back(WalkItem{999, t.root + "/gone"});
  state.outstanding += 1;
  std::atomic<uint64_t> counter{0};
  portable_walk_worker(state, counter, *real_platform());
  EXPECT_EQ(state.denied.load(), 1u);
  EXPECT_EQ(state.found.size(), 1u);
}

// The portable lister of the machine, but for folders it refuses (the suite
// runs as root, which no permission bit stops).
struct RefusingLister final : PortableLister {
  std::vector<std::string> refused;
  PathQuery query_path(const std::string& path) override { return real().query_path(path); }
  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    if (std::find(refused.begin(), refused.end(), path) != refused.end()) return SYS_ERROR_ACCESS_DENIED;
    return real().list(path, follow_link, sink);
  }
  Result<bool> is_own_folder(const std::string& path) override { return real().is_own_folder(path); }
  static PortableLister& real() { return real_platform()->files().portable_folders(); }
};

TEST(PortableWalk, RefusedFoldersAreSkippedAndReported) {
  Tree t;
  fs::create_directories(t.root + "/open/deeper");
  fs::create_directories(t.root + "/locked/hidden");
  std::ofstream(t.root + "/open/deeper/seen.txt") << "x";
  std::ofstream(t.root + "/locked/hidden/unseen.txt") << "x";
  RefusingLister lister;
  testing::TestPlatform platform;
  platform.portable_lister = &lister;
  auto lines = std::make_shared<testing::RecordingLineSink>();
  platform.sink = lines;
  struct Case {
    std::vector<std::string> refused;
    std::vector<std::string> names;  // every record's name, sorted
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{t.root + "/locked"}, {"deeper", "locked", "open", "seen.txt"},
       "[" + t.root + "] walk: 1 directory skipped (access denied)\n"},
      {{t.root + "/locked", t.root + "/open/deeper"}, {"deeper", "locked", "open"},
       "[" + t.root + "] walk: 2 directories skipped (access denied)\n"},
      {{}, {"deeper", "hidden", "locked", "open", "seen.txt", "unseen.txt"}, ""},
  };
  for (const Case& c : cases) {
    lister.refused = c.refused;
    std::atomic<uint64_t> counter{0};
    Result<VolumeIndex> index = portable_walk_index(t.root, counter, platform, *real_clock());
    ASSERT_TRUE(index.ok()) << index.error();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < index->record_count(); ++i) names.emplace_back(index->name(i));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.refused.size();
    EXPECT_EQ(lines->take(), c.lines) << c.refused.size();
  }
}

TEST(PortableWalk, WorkerCount) {
  const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 4}, {1, 1}, {2, 2}, {16, 16}, {32, 16}};
  for (auto [cpus, workers] : cases) EXPECT_EQ(portable_worker_count(cpus), workers) << cpus;
}

}  // namespace
}  // namespace vorlisk
