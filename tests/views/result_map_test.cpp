/*
 * Checks the folder tree built from a list of search hits. Hits are grouped by location, the
 * location with the most bytes is mapped, and its files are summed up through their parent
 * folders. The root then moves down while it has a single folder as its child, and each long child
 * list is cut with the rest kept as a byte count. Hits name records by index, so the tests build
 * the volumes first and derive the hits from them.
 */
#include "views/result_map.h"

#include <gtest/gtest.h>

#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

// The two fields result_map is given per hit here: the key in the VolumeMap and the position in
// that volume's records, which is not the frn.
struct TestHit {
  uint32_t volume;
  uint32_t record;
};

constexpr uint64_t MB = 1'048'576;

// Volume and files must exist in the map: at() throws for an unknown volume.
std::vector<TestHit> hits_of(const VolumeMap& volumes, uint32_t vol, std::initializer_list<Frn> frns) {
  std::vector<TestHit> out;
  for (Frn f : frns) out.push_back({vol, record_of(volumes.at(vol), f)});
  return out;
}

TEST(ResultMap, NothingToMap) {
  VolumeMap volumes;
  volumes.emplace(1, make_index("C:", {dir(10, ROOT_FRN, "d"), file(20, 10, "f", 5)}));
  std::vector<TestHit> none;
  EXPECT_EQ(result_map(volumes, none).error(), "no files in the results to map");
  // Three hits that cannot be mapped: a folder, a location that does not exist, and index 500 in a
  // volume of two records. They are skipped, and what remains is the same as no hits at all.
  std::vector<TestHit> stale{{1, record_of(volumes.at(1), 10)}, {9, 0}, {1, 500}};
  EXPECT_EQ(result_map(volumes, stale).error(), "no files in the results to map");
}

TEST(ResultMap, TheLocationWithMostBytesWins) {
  VolumeMap volumes;
  volumes.emplace(1, make_index("C:", {file(20, ROOT_FRN, "a", 10 * MB), file(21, ROOT_FRN, "b", 10 * MB),
                                        file(22, ROOT_FRN, "c", 10 * MB)}));
  volumes.emplace(2, make_index("D:", {dir(10, ROOT_FRN, "big"), file(20, 10, "x", 50 * MB)}));
  // C: has more hits, three against one, but 30 MB against 50 MB. Bytes decide, and the totals
  // then cover D: alone.
  std::vector<TestHit> hits = hits_of(volumes, 1, {20, 21, 22});
  for (TestHit h : hits_of(volumes, 2, {20})) hits.push_back(h);
  Result<ResultMap> map = result_map(volumes, hits);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->files, 1u);
  EXPECT_EQ(map->bytes, 50 * MB);
  // One file in a folder: the folder becomes the root, the file its only child.
  EXPECT_EQ(map->root.frn, 10u);
  EXPECT_EQ(map->root.path, "D:\\big");
  ASSERT_EQ(map->root.children.size(), 1u);
  EXPECT_FALSE(map->root.children[0].is_dir);
}

TEST(ResultMap, CollapseAndJson) {
  VolumeMap volumes;
  volumes.emplace(1, make_index("C:", {dir(10, ROOT_FRN, "a", 11), dir(11, 10, "b", 12), file(20, 11, "x", 4, std::nullopt, 13),
                                        file(21, 11, "y", 6, std::nullopt, 14), file(22, ROOT_FRN, "top", 1, std::nullopt, 15)}));
  // The root has one child "a", and "a" has one child "b", so the root moves down twice and stops
  // at "b", which has two. Children are ordered by size, so y with 6 bytes precedes x with 4.
  std::vector<TestHit> hits = hits_of(volumes, 1, {20, 21});
  Result<ResultMap> map = result_map(volumes, hits);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(write_result_map_json(*map),
            R"({"files":2,"bytes":10,"root":{"frn":11,"name":"b","path":"C:\\a\\b","is_dir":true,"size":10,"mtime_ms":12,"children":[)"
            R"({"frn":21,"name":"y","path":"C:\\a\\b\\y","is_dir":false,"size":6,"mtime_ms":14,"children":[],"truncated":0},)"
            R"({"frn":20,"name":"x","path":"C:\\a\\b\\x","is_dir":false,"size":4,"mtime_ms":13,"children":[],"truncated":0}],"truncated":0}})");
  // A single file right under the root: the root stays.
  std::vector<TestHit> top = hits_of(volumes, 1, {22});
  // The root's single child is a file this time, and the root does not move onto a file.
  map = result_map(volumes, top);
  EXPECT_EQ(map->root.frn, ROOT_FRN);
  EXPECT_EQ(map->root.name, "C:");
  EXPECT_EQ(map->root.mtime_ms, 0);
  EXPECT_EQ(map->root.children.size(), 1u);
}

TEST(ResultMap, FourHundredChildrenAndAllocatedSizes) {
  std::vector<Entry> recs{dir(10, ROOT_FRN, "many"), file(9, ROOT_FRN, "other", 1)};
  for (int i = 0; i < 450; ++i) {
    Entry f = file(100 + i, 10, "f" + std::to_string(i), 4096 * (i + 1));
    // The logical size is set to 1 so that the sums below, all in steps of 4096, can come from the
    // allocated size alone.
    f.size = 1;
    recs.push_back(f);
  }
  VolumeMap volumes;
  volumes.emplace(1, make_index("C:", recs));
  std::vector<TestHit> hits;
  for (int i = 0; i < 450; ++i) hits.push_back({1, record_of(volumes.at(1), 100 + i)});
  // A second child beside "many" keeps the root where it is; without it the map would start at
  // "many".
  hits.push_back({1, record_of(volumes.at(1), 9)});
  Result<ResultMap> map = result_map(volumes, hits);
  ASSERT_TRUE(map.ok());
  ASSERT_EQ(map->root.frn, ROOT_FRN);
  const ResultMapNode& many = map->root.children[0];
  ASSERT_EQ(many.children.size(), 400u);
  EXPECT_EQ(many.children.front().size, 4096u * 450);
  EXPECT_EQ(many.children.back().size, 4096u * 51);
  // Sizes run from 1 to 450 blocks of 4096 bytes. The 400 largest stay, 450 down to 51, and the
  // cut ones add up to 1 + ... + 50 = 1275 blocks. The folder's own size still includes them.
  EXPECT_EQ(many.truncated, 4096u * (50 * 51 / 2));
  EXPECT_EQ(many.size, 4096u * (450 * 451 / 2));
  EXPECT_EQ(map->bytes, many.size + 1);
}

TEST(ResultMap, BrokenChainsAndCycles) {
  VolumeMap volumes;
  volumes.emplace(1, make_index("C:", {file(20, 77, "orphan", 8), dir(10, 11, "a"), dir(11, 10, "b"),
                                        file(21, 10, "in-cycle", 3), dir(12, ROOT_FRN, "ok"), file(22, 12, "f", 5),
                                        file(23, ROOT_FRN, "g", 1)}));
  std::vector<TestHit> hits = hits_of(volumes, 1, {20, 21, 22, 23});
  Result<ResultMap> map = result_map(volumes, hits);
  ASSERT_TRUE(map.ok());
  // All four hits count in the totals, 8 + 3 + 5 + 1 = 17, although the orphan and the file in the
  // 10/11 cycle have no way up to the root. The tree holds the other two: "ok" with 5 bytes and
  // "g" with 1.
  EXPECT_EQ(map->files, 4u);
  EXPECT_EQ(map->bytes, 17u);
  EXPECT_EQ(map->root.frn, ROOT_FRN);
  EXPECT_EQ(map->root.size, 6u);  // only what hangs under the root
  ASSERT_EQ(map->root.children.size(), 2u);
}

}  // namespace
}  // namespace vorlisk
