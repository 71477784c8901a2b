// The flat scan list against the scan map it replaces for the folder walks: an
// index built from a list equals the index built from the same entries as a
// map, record for record, and the list keeps its entries and names intact
// across segments and splices.
#include "index/scan_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "index/excludes.h"
#include "index/volume_index.h"

namespace vorlisk {
namespace {

// One excluded folder, so that the marks are compared too.
const ExcludeReader EXCLUDES = [] { return std::vector<std::string>{"/data/d3"}; };

// Entry i of a tree of 100 folders below the root and files below them; every
// name differs in its lower-cased form, so the record order is fully defined.
ScanRecord entry(size_t i) {
  ScanRecord r;
  if (i < 100) {
    r.parent_frn = ROOT_FRN;
    r.name = "d" + std::to_string(i);
    r.is_dir = true;
  } else {
    r.parent_frn = 1000 + i % 100;
    // Some names that lower-case to more or other bytes, one file whose
    // folder is missing, some empty files.
    static const char* const FORMS[] = {"F{}.txt", "Ärger-{}", "ΣΟΦΙΑΣ{}", "x{}"};
    std::string form = FORMS[i % 4];
    r.name = form.replace(form.find("{}"), 2, std::to_string(i));
    if (i == 778) r.parent_frn = 99'999;
    r.size = i % 7 == 0 ? 0 : i * 3;
    r.alloc_size = i % 7 == 0 ? 0 : i * 4;
  }
  r.mtime_ms = static_cast<int64_t>(i) - 50;
  return r;
}

Frn frn_of(size_t i) { return 1000 + i; }

void expect_same_index(const VolumeIndex& a, const VolumeIndex& b) {
  ASSERT_EQ(a.records.size(), b.records.size());
  for (size_t i = 0; i < a.records.size(); ++i) {
    const IndexRecord& x = a.records[i];
    const IndexRecord& y = b.records[i];
    ASSERT_TRUE(x.frn == y.frn && x.parent_frn == y.parent_frn && x.size == y.size &&
                x.alloc_size == y.alloc_size && x.mtime_ms == y.mtime_ms && x.name_offset == y.name_offset &&
                x.is_dir == y.is_dir && x.deleted == y.deleted && x.system == y.system &&
                x.excluded == y.excluded)
        << "record " << i;
  }
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.name_arena, b.name_arena);
  EXPECT_EQ(a.name_offsets, b.name_offsets);
  EXPECT_EQ(a.files, b.files);
  EXPECT_EQ(a.dirs, b.dirs);
  EXPECT_EQ(a.total_bytes, b.total_bytes);
  EXPECT_EQ(a.by_frn.size(), b.by_frn.size());
  EXPECT_EQ(a.dir_bytes.size(), b.dir_bytes.size());
  a.dir_bytes.for_each([&](uint64_t frn, uint64_t bytes) {
    const uint64_t* other = b.dir_bytes.find(frn);
    ASSERT_NE(other, nullptr) << frn;
    EXPECT_EQ(*other, bytes) << frn;
  });
}

TEST(ScanListTest, BuildFromAListEqualsBuildFromTheMap) {
  // Three workers' lists of uneven lengths, spliced, so segment boundaries
  // fall inside the build's chunks; large enough for the parallel build.
  const std::vector<size_t> lengths = {100 + 30'001, 25'000, 17'003};
  ScanMap map;
  ScanList list;
  size_t next = 0;
  for (size_t length : lengths) {
    ScanList worker;
    for (size_t k = 0; k < length; ++k, ++next) {
      ScanRecord r = entry(next);
      ASSERT_TRUE(worker.add(frn_of(next), r));
      map.emplace(frn_of(next), std::move(r));
    }
    list.splice(std::move(worker));
    EXPECT_TRUE(worker.empty());
  }
  ASSERT_EQ(list.size(), next);
  ASSERT_GT(list.segments().size(), lengths.size());

  const Stopwatch start(*real_clock());
  Result<VolumeIndex> from_list = try_build_volume_index("/data", std::move(list), start, METHOD_WALK, EXCLUDES);
  Result<VolumeIndex> from_map = try_build_volume_index("/data", std::move(map), start, METHOD_WALK, EXCLUDES);
  ASSERT_TRUE(from_list.ok()) << from_list.error();
  ASSERT_TRUE(from_map.ok()) << from_map.error();
  EXPECT_TRUE(list.empty()) << "the list is consumed";
  expect_same_index(*from_list, *from_map);
  EXPECT_GT(from_list->folder_bytes(ROOT_FRN), 0u);
  EXPECT_GT(from_list->folder_bytes(99'999), 0u) << "the file with a missing folder";
  const IndexRecord* excluded = from_list->find(frn_of(3));
  ASSERT_NE(excluded, nullptr);
  EXPECT_TRUE(excluded->excluded);
}

TEST(ScanListTest, EntriesSurviveSegmentsAndSplices) {
  ScanList a;
  ScanList b;
  for (size_t i = 0; i < 5'000; ++i) ASSERT_TRUE((i % 3 ? a : b).add(frn_of(i), entry(i)));
  a.splice(std::move(b));
  EXPECT_EQ(a.size(), 5'000u);
  ScanMap map = to_scan_map(std::move(a));
  ASSERT_EQ(map.size(), 5'000u);
  for (size_t i = 0; i < 5'000; ++i) EXPECT_EQ(map.at(frn_of(i)), entry(i)) << i;

  ScanList empty;
  Result<VolumeIndex> index =
      try_build_volume_index("/data", std::move(empty), Stopwatch(*real_clock()), METHOD_WALK);
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(index->records.empty());
  EXPECT_TRUE(index->dir_bytes.empty());
}

}  // namespace
}  // namespace vorlisk
