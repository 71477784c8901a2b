// The portable walk: where it differs from the tuned walk (links are non-folders,
// every unopenable folder counts, times before 1970 are 0, the counter holds the
// running total) and its root checks.
#include "walk/portable_walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/recording_sink.h"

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
  testing::RecordingLineSink lines;
  Result<VolumeIndex> index = portable_walk_index(t.root, counter, lines);
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->method, "WALK");
  EXPECT_EQ(index->records.size(), 5u) << "nothing below the link";
  EXPECT_EQ(counter.load(), 5u);
  EXPECT_EQ(lines.take(), "");

  std::atomic<uint64_t> again{0};
  ScanMap map;
  {
    WalkState state(t.root);
    portable_walk_worker(state, again);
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
    testing::RecordingLineSink lines;
    Result<VolumeIndex> index = portable_walk_index(c.root, counter, lines);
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
  portable_walk_worker(state, counter);
  EXPECT_EQ(state.denied.load(), 1u);
  EXPECT_EQ(state.found.size(), 1u);
}

TEST(PortableWalk, WorkerCount) {
  const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 4}, {1, 1}, {2, 2}, {16, 16}, {32, 16}};
  for (auto [cpus, workers] : cases) EXPECT_EQ(portable_worker_count(cpus), workers) << cpus;
}

}  // namespace
}  // namespace vorlisk
