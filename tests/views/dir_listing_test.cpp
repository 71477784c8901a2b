#include "views/dir_listing.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

constexpr int64_t DAY = 86'400'000;

// C:
//   Data (10)         a (20, 100 B), b (21, 0 B), Sub (11) -> c (22, 300 B, old)
//   empty (12)
//   top.bin (23, 50 B)
VolumeIndex sample() {
  return make_index("C:", {dir(10, ROOT_FRN, "Data", 7), dir(11, 10, "Sub", 8), dir(12, ROOT_FRN, "empty", 9),
                            file(20, 10, "a", 100, std::nullopt, NOW_MS - DAY), file(21, 10, "b", 0, std::nullopt, NOW_MS - 2 * DAY),
                            file(22, 11, "c", 300, std::nullopt, NOW_MS - 100 * DAY), file(23, ROOT_FRN, "top.bin", 50, std::nullopt, 42)});
}

DirListing list(Harness& h, ListDirRequest req) {
  ViewContext ctx = h.context();
  Result<DirListing> out = list_dir(ctx, req);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  return out.ok() ? std::move(out).value() : DirListing{};
}

std::vector<std::pair<std::string, uint64_t>> items_of(const DirListing& l) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const ListItem& i : l.items) out.emplace_back(i.name, i.size);
  return out;
}

// The trail's writer: every crumb as {"frn","name"}, names escaped, the largest
// number whole; checked byte for byte and read back by an independent reader.
TEST(ListDir, CrumbsFieldWriter) {
  const auto crumbs_json = [](const std::vector<Crumb>& crumbs) {
    std::string out;
    JsonObjectWriter obj(out);
    write_crumbs_field(obj, crumbs);
    end_json_object(obj);
    return out;
  };
  EXPECT_EQ(crumbs_json({}), "{\"crumbs\":[]}");
  EXPECT_EQ(crumbs_json({{"Data", 5}}), "{\"crumbs\":[{\"frn\":5,\"name\":\"Data\"}]}");
  const std::string two = crumbs_json({{"Data", 5}, {"a\"b", 18446744073709551615ull}});
  EXPECT_EQ(two, "{\"crumbs\":[{\"frn\":5,\"name\":\"Data\"},{\"frn\":18446744073709551615,\"name\":\"a\\\"b\"}]}");
  EXPECT_TRUE(nlohmann::json::accept(two));
}

TEST(ListDir, RootWithoutFiltersAsJson) {
  Harness h;
  h.add(1, sample());
  const DirListing l = list(h, {1});
  EXPECT_EQ(write_dir_listing_json(l),
            R"({"vol":1,"frn":5,"path":"C:","total":450,"items":[)"
            R"({"frn":10,"name":"Data","is_dir":true,"size":400,"mtime_ms":7},)"
            R"({"frn":23,"name":"top.bin","is_dir":false,"size":50,"mtime_ms":42},)"
            R"({"frn":12,"name":"empty","is_dir":true,"size":0,"mtime_ms":9}],)"
            R"("truncated":false,"crumbs":[{"frn":5,"name":"C:"}],"capacity":1000,"free":400,"used":500})");
}

TEST(ListDir, FolderTrailAndSizes) {
  Harness h;
  h.add(1, sample());
  const DirListing l = list(h, {1, 11});
  EXPECT_EQ(l.path, "C:\\Data\\Sub");
  EXPECT_EQ(l.total, 300u);
  ASSERT_EQ(l.crumbs.size(), 3u);
  EXPECT_EQ(l.crumbs[0].name, "C:");
  EXPECT_EQ(l.crumbs[2].name, "Sub");
  EXPECT_FALSE(l.capacity);
  EXPECT_FALSE(l.free);
}

TEST(ListDir, FiltersAndAgeColouring) {
  Harness h;
  h.add(1, sample());
  // minBytes 0: every file of at least one byte; the 0-byte file and the empty folder drop out.
  DirListing l = list(h, {1, ROOT_FRN, {std::nullopt, std::nullopt, 0}});
  EXPECT_EQ(items_of(l), (std::vector<std::pair<std::string, uint64_t>>{{"Data", 400}, {"top.bin", 50}}));
  EXPECT_EQ(l.total, 450u);
  EXPECT_FALSE(l.capacity);
  EXPECT_FALSE(l.free);
  // Older than 30 days: only c.
  l = list(h, {1, 10, {30, std::nullopt, std::nullopt}});
  EXPECT_EQ(items_of(l), (std::vector<std::pair<std::string, uint64_t>>{{"Sub", 300}}));
  EXPECT_EQ(l.total, 300u);
  // byAge alone: sizes unfiltered, 0-sized children kept, folder time = newest file below.
  l = list(h, {1, ROOT_FRN, {}, /*by_age=*/true});
  ASSERT_EQ(l.items.size(), 3u);
  EXPECT_EQ(l.items[0].name, "Data");
  EXPECT_EQ(l.items[0].mtime_ms, NOW_MS - DAY);
  EXPECT_EQ(l.items[2].name, "empty");
  EXPECT_EQ(l.items[2].mtime_ms, 9);  // nothing below: its own time
  EXPECT_EQ(l.capacity, 1000u);  // byAge is no filter
}

TEST(ListDir, OrderOfEqualSizes) {
  Harness h;
  h.add(1, make_index("C:", {file(20, ROOT_FRN, "beta", 10), file(21, ROOT_FRN, "Beta", 10), file(22, ROOT_FRN, "be", 10),
                              file(23, ROOT_FRN, "zz", 11), file(24, ROOT_FRN, "a", 9)}));
  std::vector<std::string> names;
  for (const ListItem& i : list(h, {1}).items) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zz", "Beta", "be", "beta", "a"}));
}

TEST(ListDir, AtMost400) {
  for (int n : {400, 401}) {
    std::vector<Entry> recs;
    for (int i = 0; i < n; ++i) recs.push_back(file(100 + i, ROOT_FRN, "f" + std::to_string(i), 1 + i));
    Harness h;
    h.add(1, make_index("C:", recs));
    const DirListing l = list(h, {1});
    EXPECT_EQ(l.items.size(), 400u);
    EXPECT_EQ(l.truncated, n == 401);
    EXPECT_EQ(l.items.front().size, static_cast<uint64_t>(n));
  }
}

TEST(ListDir, DeletedSelfParentedAndUnknownFolders) {
  Harness h;
  VolumeIndex index = make_index("C:", {dir(10, ROOT_FRN, "d"), file(20, 10, "gone", 5), dir(11, 11, "self"),
                                         file(21, 11, "in-self", 3)});
  index.records[record_of(index, 20)].deleted = 1;
  h.add(1, std::move(index));
  EXPECT_TRUE(list(h, {1, 10}).items.empty());
  const DirListing self = list(h, {1, 11});
  ASSERT_EQ(self.items.size(), 1u);  // the folder is never its own child
  EXPECT_EQ(self.items[0].name, "in-self");
  EXPECT_EQ(self.crumbs.size(), 1u);  // the trail ends where the chain repeats
  const DirListing unknown = list(h, {1, 999});
  EXPECT_TRUE(unknown.items.empty());
  EXPECT_EQ(unknown.total, 0u);
  ASSERT_EQ(unknown.crumbs.size(), 1u);
  EXPECT_EQ(unknown.crumbs[0].frn, 999u);
  EXPECT_EQ(unknown.crumbs[0].name, "");
  EXPECT_EQ(unknown.path, "C:\\<orphan>");
}

TEST(ListDir, TrailOfADeepFolder) {
  std::vector<Entry> recs;
  for (Frn f = 100; f < 400; ++f) recs.push_back(dir(f, f == 100 ? ROOT_FRN : f - 1, "d" + std::to_string(f)));
  Harness h;
  h.add(1, make_index("C:", recs));
  const DirListing l = list(h, {1, 399});
  ASSERT_EQ(l.crumbs.size(), 256u);
  EXPECT_EQ(l.crumbs.front().frn, 144u);
  EXPECT_EQ(l.crumbs.back().frn, 399u);
}

TEST(ListDir, ErrorsAndGeneration) {
  Harness h;
  h.add(1, sample());
  ViewContext ctx = h.context();
  Result<DirListing> missing = list_dir(ctx, {7});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "volume not scanned");
  h.space_gen = 10;
  ListDirRequest req{1};
  req.gen = 10;
  EXPECT_TRUE(list_dir(ctx, req).ok());
  req.gen = std::nullopt;
  EXPECT_TRUE(list_dir(ctx, req).ok());
  req.gen = 9;
  req.filter.min_bytes = 1;
  Result<DirListing> old = list_dir(ctx, req);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error(), "superseded");
  // The view was built before the check and stays for the next request.
  EXPECT_EQ(h.view_builds(), 1);
  req.gen = 10;
  EXPECT_TRUE(list_dir(ctx, req).ok());
  EXPECT_EQ(h.view_builds(), 1);
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// Two names of one file in one folder: the listing and the map count the file
// once (the further name shows 0 bytes), with and without a filter, so the
// rows add up to the folder's total.
TEST(ListDir, AHardLinkedFileCountsOnceInTheRows) {
  ScanMap scan;
  scan[10] = ScanRecord{ROOT_FRN, "docs", true, 0, 0, 1};
  scan[20] = ScanRecord{10, "report.pdf", false, 9000, 12288, NOW_MS, /*inode=*/3};
  scan[21] = ScanRecord{10, "report-copy.pdf", false, 9000, 12288, NOW_MS, /*inode=*/3};
  scan[22] = ScanRecord{10, "own.txt", false, 10, 4096, NOW_MS};
  for (const SpaceFilter filter : {SpaceFilter{}, SpaceFilter{std::nullopt, std::nullopt, 1}}) {
    Harness h;
    h.add(1, build_volume_index("/srv", ScanMap(scan), Stopwatch(*real_clock()), METHOD_WALK));
    const DirListing l = list(h, {1, 10, filter});
    uint64_t rows = 0;
    for (const ListItem& i : l.items) rows += i.size;
    EXPECT_EQ(l.total, 12288u + 4096u) << filter.any();
    EXPECT_EQ(rows, l.total) << filter.any();
  }
}

}  // namespace
}  // namespace vorlisk
