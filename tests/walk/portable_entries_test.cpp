// The portable walk never follows a link (a link's record carries its own size
// and time, not its target's) and passes over an entry it cannot read without
// ending the folder's listing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/platform.h"
#include "walk/portable_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

constexpr int64_t YEAR_2001_S = 978'307'200;
constexpr int64_t YEAR_2011_S = 1'293'840'000;

ScanMap walk_all(const std::string& root) {
  WalkState state(root);
  std::atomic<uint64_t> counter{0};
  portable_walk_worker(state, counter, *real_platform());
  return to_scan_map(std::move(state.found));
}

const ScanRecord* named(const ScanMap& map, const std::string& name) {
  for (const auto& [frn, rec] : map) {
    if (rec.name == name) return &rec;
  }
  return nullptr;
}

TEST(PortableEntries, LinksAreNeverFollowed) {
  char tmpl[] = "/tmp/vorlisk-plink-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::ofstream(root + "/target.bin") << std::string(5000, 'x');
  timespec target_times[2] = {{YEAR_2011_S, 0}, {YEAR_2011_S, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/target.bin").c_str(), target_times, 0), 0);
  ASSERT_EQ(symlink("target.bin", (root + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere/at/all", (root + "/dangling").c_str()), 0);
  timespec link_times[2] = {{YEAR_2001_S, 0}, {YEAR_2001_S, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/to-file").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);

  ScanMap map = walk_all(root);
  ASSERT_EQ(map.size(), 3u);
  const ScanRecord* target = named(map, "target.bin");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->size, 5000u);
  EXPECT_EQ(target->mtime_ms, YEAR_2011_S * 1000);
  const struct {
    const char* name;
    uint64_t own_size;  // the length of the link's text
    int64_t mtime_ms;   // 0: not checked
  } links[] = {{"to-file", 10, YEAR_2001_S * 1000}, {"dangling", 14, 0}};
  for (const auto& l : links) {
    const ScanRecord* rec = named(map, l.name);
    ASSERT_NE(rec, nullptr) << l.name;
    EXPECT_FALSE(rec->is_dir) << l.name;
    EXPECT_EQ(rec->size, l.own_size) << l.name;
    EXPECT_EQ(rec->alloc_size, l.own_size) << l.name;
    if (l.mtime_ms != 0) {
      EXPECT_EQ(rec->mtime_ms, l.mtime_ms) << l.name;
    }
    EXPECT_GT(rec->mtime_ms, 0) << l.name;
  }
  fs::remove_all(root);
}

TEST(PortableEntries, UnreadableEntriesArePassedOver) {
  // A folder whose own path fits the system's limit while the full paths of
  // some of its entries do not: those entries are listed but cannot be read.
  char tmpl[] = "/tmp/vorlisk-punread-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::string deep = root;
  const size_t deep_length = PATH_MAX - 100;
  while (deep.size() < deep_length) {
    deep += "/" + std::string(std::min<size_t>(200, deep_length - deep.size() - 1), 'p');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::set<std::string> readable;
  std::vector<std::string> too_long;
  for (int i = 0; i < 6; ++i) {
    readable.insert("r" + std::to_string(i));
    too_long.push_back(std::string(200, 'u') + std::to_string(i));
  }
  for (const std::string& name : readable) close(openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644));
  for (const std::string& name : too_long) close(openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644));

  WalkState state(deep);
  std::atomic<uint64_t> counter{0};
  portable_walk_worker(state, counter, *real_platform());
  std::set<std::string> found;
  for (const auto& [frn, rec] : to_scan_map(std::move(state.found))) found.insert(rec.name);
  EXPECT_EQ(found, readable);
  EXPECT_EQ(state.denied.load(), 0u);

  for (const std::string& name : too_long) unlinkat(fd, name.c_str(), 0);
  close(fd);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorlisk
