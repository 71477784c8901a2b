// Removing subtrees in place leaves what a build from the remaining records
// gives: the counters, every folder total (and which folders have one), by_frn.
#include "index/subtree_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/index_builder.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::Entry;
using testing::file;
using testing::make_index;

// C:\a\b\old.txt (40), C:\a\x.bin (100, 4096 allocated), C:\a\empty.txt (0),
// C:\x\big\blob (1000), C:\y (empty), C:\top.bin (7); then a chain of folders
// d0\d1\...\d139 below C:\deep, deeper than a file's bytes climb, holding
// C:\deep\d0\...\d139\leaf (5) and a file (3) halfway down.
constexpr Frn DEEP = 40;
constexpr size_t DEPTH = MAX_PATH_COMPONENTS + 12;
Frn chain(size_t level) { return 1000 + level; }

std::vector<Entry> drive() {
  std::vector<Entry> e = {dir(10, 5, "a"),           dir(11, 10, "b"),     file(12, 11, "old.txt", 40),
                          file(13, 10, "x.bin", 100, 4096), file(14, 10, "empty.txt", 0),
                          dir(20, 5, "x"),           dir(21, 20, "big"),   file(22, 21, "blob", 1000),
                          dir(30, 5, "y"),           file(31, 5, "top.bin", 7), dir(DEEP, 5, "deep")};
  for (size_t level = 0; level < DEPTH; ++level) {
    e.push_back(dir(chain(level), level == 0 ? DEEP : chain(level - 1), "d" + std::to_string(level)));
  }
  e.push_back(file(2000, chain(DEPTH - 1), "leaf", 5));
  e.push_back(file(2001, chain(DEPTH / 2), "half", 3));
  return e;
}

// The live entries below (and including) `tops`, by parent links.
std::set<Frn> subtrees(const std::vector<Entry>& entries, const std::vector<Frn>& tops) {
  std::set<Frn> out;
  for (const Entry& e : entries) {
    if (std::find(tops.begin(), tops.end(), e.frn) != tops.end()) out.insert(e.frn);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const Entry& e : entries) {
      if (out.contains(e.parent) && out.insert(e.frn).second) grew = true;
    }
  }
  return out;
}

std::map<Frn, uint64_t> totals(const VolumeIndex& index) {
  std::map<Frn, uint64_t> out;
  index.dir_bytes.for_each([&](uint64_t frn, uint64_t bytes) { out[frn] = bytes; });
  return out;
}

TEST(RemoveSubtrees, MatchesABuildOfWhatRemains) {
  struct Case {
    const char* name;
    std::vector<Frn> tops;
    uint64_t removed;
  };
  const Case cases[] = {
      {"one file", {12}, 1},
      {"a folder and its subtree", {10}, 5},
      {"a folder named with something below it, and twice", {11, 10, 12, 10}, 5},
      {"an empty file and an empty folder", {14, 30}, 2},
      {"two subtrees", {20, 31, 11}, 6},
      {"the middle of a deep chain", {chain(DEPTH / 2 - 1)}, DEPTH - DEPTH / 2 + 1 + 2},
      {"a file far below its top folders", {2000}, 1},
      {"the deep tree whole", {DEEP}, DEPTH + 3},
      {"no record, the root, nothing", {404, ROOT_FRN}, 0},
  };
  const std::vector<Entry> entries = drive();
  for (const Case& c : cases) {
    VolumeIndex index = make_index("C:", entries);
    renew_generation(index);
    const uint64_t generation = index.generation;
    EXPECT_EQ(remove_subtrees(index, c.tops), c.removed) << c.name;
    if (c.removed == 0) {
      EXPECT_EQ(index.generation, generation) << c.name;
    } else {
      EXPECT_GT(index.generation, generation) << c.name;
    }

    const std::set<Frn> gone = subtrees(entries, c.tops);
    std::vector<Entry> rest;
    for (const Entry& e : entries) {
      if (!gone.contains(e.frn)) rest.push_back(e);
    }
    const VolumeIndex fresh = make_index("C:", rest);
    EXPECT_EQ(index.files, fresh.files) << c.name;
    EXPECT_EQ(index.dirs, fresh.dirs) << c.name;
    EXPECT_EQ(index.total_bytes, fresh.total_bytes) << c.name;
    EXPECT_EQ(totals(index), totals(fresh)) << c.name;
    EXPECT_EQ(index.by_frn.size(), fresh.by_frn.size()) << c.name;
    for (const Entry& e : entries) {
      const IndexRecord* r = index.find(e.frn);
      EXPECT_EQ(r == nullptr, gone.contains(e.frn)) << c.name << ": " << e.frn;
    }
  }
}

// The journal's removal takes one record: what lies below stays, orphaned, and
// keeps its bytes; the removed folder's total goes, its ancestors lose it.
TEST(RemoveSubtrees, KeptDescendantsStay) {
  VolumeIndex index = make_index("C:", drive());
  const uint64_t files = index.files, dirs = index.dirs, total = index.total_bytes;
  const uint64_t root_total = index.folder_bytes(ROOT_FRN);
  const Frn a[] = {10};
  EXPECT_EQ(remove_subtrees(index, a, Descendants::Kept), 1u);
  EXPECT_EQ(index.files, files);
  EXPECT_EQ(index.dirs, dirs - 1);
  EXPECT_EQ(index.total_bytes, total);
  EXPECT_FALSE(index.dir_bytes.contains(10));
  EXPECT_EQ(index.folder_bytes(11), 40u);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), root_total - 4096 - 40);
  EXPECT_NE(index.find(12), nullptr);
  EXPECT_EQ(record_path(index, 12), "C:\\<orphan>\\b\\old.txt");
}

}  // namespace
}  // namespace vorlisk
