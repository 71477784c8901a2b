#include "views/top_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

TEST(TopFiles, LargestFirstAllocatedSizesOnly) {
  std::vector<Entry> recs{dir(10, ROOT_FRN, "Windows"), dir(11, ROOT_FRN, "d"), file(12, 11, "zero", 0),
                        file(13, 11, "gone", 999'999)};
  recs.push_back(file(14, 10, "sys.dll", 5000, std::nullopt, 77));  // below a system folder: listed all the same
  for (int i = 0; i < 29; ++i) recs.push_back(file(100 + i, 11, "f" + std::to_string(i), 10 + i));
  recs.back().size = 1;  // logical size differs; the row carries the allocated one
  Harness h;
  VolumeIndex index = make_index("C:", recs);
  index.records[record_of(index, 13)].deleted = 1;
  index.by_frn.erase(13);
  h.add(1, std::move(index));
  Result<std::vector<ResultRow>> rows = top_files(h.volumes, 1, 100);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 30u);
  EXPECT_EQ((*rows)[0].path, "C:\\Windows\\sys.dll");
  EXPECT_EQ((*rows)[0].size, 5000u);
  EXPECT_EQ((*rows)[0].mtime_ms, 77);
  EXPECT_EQ((*rows)[1].size, 38u);
  EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.size > b.size; }));
  EXPECT_TRUE(top_files(h.volumes, 1, 0)->empty());
  EXPECT_EQ(top_files(h.volumes, 2, 5).error(), "volume not scanned");
}

// Inside a folder: the files below it at any depth, not those beside it; a
// further name of a file counted elsewhere is not listed twice; a folder that
// the index does not hold has no files.
TEST(TopFiles, OnlyTheFilesOfTheFolderAsked) {
  ScanMap scan;
  scan[10] = ScanRecord{ROOT_FRN, "home", true, 0, 0, 1};
  scan[11] = ScanRecord{10, "deep", true, 0, 0, 1};
  scan[12] = ScanRecord{ROOT_FRN, "other", true, 0, 0, 1};
  scan[20] = ScanRecord{11, "in-deep.bin", false, 900, 1000, 5};
  scan[21] = ScanRecord{10, "in-home.bin", false, 400, 500, 5};
  scan[22] = ScanRecord{12, "beside.bin", false, 9000, 9000, 5};
  scan[23] = ScanRecord{10, "a-link.bin", false, 7000, 8000, 5, /*inode=*/4};
  scan[24] = ScanRecord{11, "b-link.bin", false, 7000, 8000, 5, /*inode=*/4};
  Harness h;
  h.add(1, build_volume_index("/srv", std::move(scan), Stopwatch(*real_clock()), METHOD_WALK));
  const auto paths = [&](Frn folder) {
    std::vector<std::string> out;
    const Result<std::vector<ResultRow>> rows = top_files(h.volumes, 1, 100, folder);
    for (const ResultRow& row : *rows) out.push_back(row.path);
    return out;
  };
  EXPECT_EQ(paths(10), (std::vector<std::string>{"/srv/home/a-link.bin", "/srv/home/deep/in-deep.bin",
                                                 "/srv/home/in-home.bin"}));
  EXPECT_EQ(paths(11), (std::vector<std::string>{"/srv/home/deep/in-deep.bin"}));
  EXPECT_EQ(paths(ROOT_FRN).size(), 4u) << "the whole location, each file once";
  EXPECT_TRUE(paths(999).empty());
  EXPECT_TRUE(paths(20).empty()) << "a file is no folder";
}

// A large crafted index exercises the split pass: the answer equals a full sort.
TEST(TopFiles, SplitPassMatchesFullSort) {
  VolumeIndex index;
  index.root = "/data";
  std::mt19937_64 rng(7);
  const uint32_t n = 700'000;
  index.records.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    IndexRecord r;
    r.frn = 100 + i;
    r.alloc_size = rng() % 5'000'000;
    r.is_dir = (i % 9 == 0);
    index.records.push_back(r);
  }
  std::vector<uint64_t> expected;
  for (const IndexRecord& r : index.records) {
    if (!r.is_dir && r.alloc_size) expected.push_back(r.alloc_size);
  }
  std::sort(expected.rbegin(), expected.rend());
  expected.resize(1000);
  const auto got = largest_files(index, 5000);
  ASSERT_EQ(got.size(), 1000u);
  for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k].first, expected[k]) << k;
}

}  // namespace
}  // namespace vorlisk
