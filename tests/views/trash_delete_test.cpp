#include "views/trash_delete.h"

#include <gtest/gtest.h>

#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

// C:\Data\old.txt (40), C:\Data\déjà\x (8), C:\Data\déjà\y\z (2), C:\keep (1); D:\Photos2\x; D:\Photos\x.
class Deletion : public ::testing::Test {
 protected:
  void SetUp() override {
    h.add(1, make_index("C:", {dir(10, ROOT_FRN, "Data"), file(20, 10, "old.txt", 40), dir(11, 10, "déjà"),
                                file(21, 11, "x", 8), dir(12, 11, "y"), file(22, 12, "z", 2),
                                file(23, ROOT_FRN, "keep", 1)}));
    h.add(2, make_index("D:\\Photos", {file(20, ROOT_FRN, "x", 3)}));
    h.add(3, make_index("D:\\Photos2", {file(20, ROOT_FRN, "x", 4)}));
  }

  Result<uint64_t> run(std::vector<std::string> paths) {
    return delete_paths(h.volumes, paths, mover, [this] { ++emptied; });
  }
  const VolumeIndex& vol(uint32_t id) { return h.volumes.lock()->at(id); }
  bool live(uint32_t id, Frn frn) { return vol(id).find(frn) != nullptr; }

  Harness h;
  std::vector<std::string> moved;
  std::vector<std::string> refuse;  // paths the fake trash will not take
  int emptied = 0;
  TrashMover mover = [this](const std::string& p) -> Status {
    if (std::find(refuse.begin(), refuse.end(), p) != refuse.end()) return make_error(p + ": Permission denied");
    moved.push_back(p);
    return {};
  };
};

TEST_F(Deletion, RefusesTheWholeRequest) {
  const std::pair<std::string, const char*> cases[] = {
      {std::string("C:\\Data\\a\0b", 11), "delete refused: a path holds a NUL character — nothing was moved to the trash"},
      {"C:\\Data\\*.txt", "delete refused: C:\\Data\\*.txt holds a wildcard character — nothing was moved to the trash"},
      {"/srv/fil?", "delete refused: /srv/fil? holds a wildcard character — nothing was moved to the trash"},
      {"Data\\old.txt", "delete refused: Data\\old.txt is not an absolute path — nothing was moved to the trash"},
      {"C:", "delete refused: C: is not an absolute path — nothing was moved to the trash"},
      {"", "delete refused:  is not an absolute path — nothing was moved to the trash"},
  };
  for (const auto& [bad, text] : cases) {
    Result<uint64_t> got = run({"C:\\Data\\old.txt", bad});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), text);
  }
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(emptied, 0);
  EXPECT_TRUE(live(1, 20));
  EXPECT_EQ(*run({}), 0u);
  EXPECT_EQ(emptied, 0);
}

TEST_F(Deletion, FileUpdatesCountsAndTotals) {
  EXPECT_EQ(*run({"C:\\Data\\old.txt"}), 1u);
  EXPECT_EQ(moved, (std::vector<std::string>{"C:\\Data\\old.txt"}));
  EXPECT_FALSE(live(1, 20));
  EXPECT_TRUE(vol(1).records[record_of(vol(1), 21)].deleted == 0);
  EXPECT_EQ(vol(1).files, 3u);
  EXPECT_EQ(vol(1).total_bytes, 11u);
  EXPECT_EQ(vol(1).folder_bytes(10), 10u);
  EXPECT_EQ(vol(1).folder_bytes(ROOT_FRN), 11u);
  EXPECT_EQ(emptied, 1);
}

TEST_F(Deletion, FolderTakesItsSubtreeAndCountsOnce) {
  EXPECT_EQ(*run({"c:/DATA/DÉJÀ/"}), 1u);  // non-ASCII letters match in either case below the root
  for (Frn f : {11, 12, 21, 22}) EXPECT_FALSE(live(1, f)) << f;
  EXPECT_EQ(vol(1).dirs, 1u);
  EXPECT_EQ(vol(1).folder_bytes(10), 40u);
  EXPECT_FALSE(vol(1).dir_bytes.contains(11));
}

TEST_F(Deletion, WhatCounts) {
  struct Case {
    std::vector<std::string> paths;
    uint64_t count;
  };
  const Case cases[] = {
      {{"C:\\keep", "C:\\keep"}, 2},          // twice named, twice counted
      {{"C:\\Data\\\\old.txt"}, 0},            // a doubled separator names nothing
      {{"C:\\"}, 0},                           // the root itself
      {{"C:\\nothing"}, 0},
      {{"D:\\Photos2\\x"}, 1},
      {{"E:\\x"}, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    moved.clear();
    EXPECT_EQ(*run(c.paths), c.count) << c.paths[0];
    EXPECT_EQ(moved.size(), 1u) << "the trash takes every path: " << c.paths[0];
  }
  SetUp();
  EXPECT_EQ(*run({"D:\\Photos2\\x"}), 1u);
  EXPECT_TRUE(live(2, 20));  // D:\Photos2\x leaves D:\Photos alone
  EXPECT_FALSE(live(3, 20));
  SetUp();
  moved.clear();
  EXPECT_EQ(*run({"C:\\keep", "C:\\keep"}), 2u);
  EXPECT_EQ(moved.size(), 1u);  // moved once
  EXPECT_TRUE(live(1, 10));
  EXPECT_EQ(*run({"C:\\keep"}), 0u);  // gone from the index already
}

TEST_F(Deletion, WhatCannotBeMovedStays) {
  refuse = {"C:\\Data\\old.txt"};
  Result<uint64_t> got = run({"C:\\keep", "C:\\Data\\old.txt"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "1 of 2 items could not be moved to the trash and were left in place: C:\\Data\\old.txt: Permission denied");
  EXPECT_TRUE(live(1, 20));
  EXPECT_FALSE(live(1, 23));
  EXPECT_EQ(emptied, 1);
  // nothing moved: the results are not emptied
  got = run({"C:\\Data\\old.txt"});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(live(1, 20));
  EXPECT_EQ(emptied, 1);
}

// Removing a folder whose records loop back on themselves ends.
TEST(DeletionIndex, LoopedRecordsEnd) {
  VolumeIndex index = make_index("X:", {dir(10, ROOT_FRN, "top"), dir(11, 10, "loop"), file(20, 11, "f", 6)});
  index.push_record(IndexRecord{10, 11, 0, 0, 0, 0, 1, 0, 0, 0}, "top-again");
  std::vector<std::string> paths{"X:\\top"};
  EXPECT_EQ(remove_paths_from_index(index, paths), 1u);
  for (const IndexRecord& r : index.records) EXPECT_TRUE(r.deleted) << r.frn;
  EXPECT_EQ(index.files, 0u);
  EXPECT_EQ(index.total_bytes, 0u);
  EXPECT_TRUE(index.dir_bytes.empty());
}

TEST(DeletionIndex, RecountCreditsACycleOnce) {
  VolumeIndex index = make_index("X:", {dir(10, 11, "a"), dir(11, 10, "b"), file(20, 10, "f", 6)});
  std::vector<std::string> none;
  EXPECT_EQ(remove_paths_from_index(index, none), 0u);
  EXPECT_EQ(index.folder_bytes(10), 6u);
  EXPECT_EQ(index.folder_bytes(11), 6u);
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

TEST(DeletionIndex, TheWholeMachineAsALocation) {
  VolumeIndex index = testing::make_index("/", {testing::dir(10, ROOT_FRN, "home"), testing::file(20, 10, "f", 6)});
  std::vector<std::string> paths{"/home/f", "/"};
  EXPECT_EQ(remove_paths_from_index(index, paths), 1u);
  EXPECT_EQ(index.files, 0u);
}

}  // namespace
}  // namespace vorlisk
