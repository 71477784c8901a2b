// The walk's termination and merging under both ways of idling: a tree of many
// small folders, walked repeatedly, must give every entry exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <set>

#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

TEST(WalkConcurrency, EveryEntryExactlyOnceInBothIdleModes) {
  char tmpl[] = "/tmp/vorlisk-walkc-XXXXXX";
  std::string root = mkdtemp(tmpl);
  size_t expected = 0;
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 6; ++b) {
      std::string dir = root + "/d" + std::to_string(a) + "/e" + std::to_string(b);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 4; ++f) std::ofstream(dir + "/f" + std::to_string(f)) << "x";
      expected += 5;
    }
    expected += 1;
  }
  for (IdleWait idle : {IdleWait::yield, IdleWait::block}) {
    for (int run = 0; run < 5; ++run) {
      ScanProgress progress;
      Result<ScanList> listed = walk_tree(root, progress, *real_platform(), idle);
      ASSERT_TRUE(listed.ok()) << listed.error();
      std::optional<ScanMap> walked = to_scan_map(std::move(*listed));
      EXPECT_EQ(walked->size(), expected);
      EXPECT_EQ(progress.entries.load(), expected);
      std::set<std::pair<Frn, std::string>> names;
      for (const auto& [frn, rec] : *walked) names.emplace(rec.parent_frn, rec.name);
      EXPECT_EQ(names.size(), expected) << "no (parent, name) pair twice";
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vorlisk
