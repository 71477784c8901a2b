/*
 * Checks the per-record sums that space views are built from, and the rules for reusing them. A
 * filter decides file by file what counts; each passing file adds its allocated bytes and its time
 * to the folders above it, and to a total that does not depend on those folders. Views are cached
 * by location, entry count and filter, and the table of parent links is cached separately, so it
 * outlives a change of filter. A rising generation counter tells running work that a newer request
 * has replaced it.
 */
#include "views/space_view.h"

#include <gtest/gtest.h>

#include "index/marks.h"
#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr int64_t DAY = 86'400'000;

TEST(SpaceGen, OnlyRises) {
  std::atomic<uint64_t> gen{0};
  raise_space_gen(gen, 5);
  // A lower value arriving late must not undo the 5, or outdated work would look current again.
  raise_space_gen(gen, 3);
  EXPECT_EQ(gen.load(), 5u);
  raise_space_gen(gen, UINT64_MAX);
  EXPECT_EQ(gen.load(), UINT64_MAX);
}

TEST(SpaceGen, CheckedAtMultiplesOnly) {
  std::atomic<uint64_t> gen{7};
  // A watch holds the request's own generation and compares it with the shared counter. An equal
  // generation is current, and a request without one is never superseded.
  EXPECT_FALSE(GenWatch(7, gen).superseded_at(0));
  EXPECT_FALSE(GenWatch(std::nullopt, gen).superseded_at(0));
  EXPECT_TRUE(GenWatch(6, gen).superseded_at(0));
  // Between multiples of the interval the answer is false even for an outdated request. A loop
  // therefore notices the change at its next multiple, not at once.
  EXPECT_FALSE(GenWatch(6, gen).superseded_at(GEN_CHECK_INTERVAL - 1));
  EXPECT_TRUE(GenWatch(6, gen).superseded_at(GEN_CHECK_INTERVAL));
}

// Which single file passes which filter, at the boundaries.
TEST(FilteredView, FilterBoundaries) {
  struct Case {
    const char* what;
    SpaceFilter filter;
    uint64_t alloc;
    int64_t mtime_ms;
    bool passes;
  };
  // The size bound itself fails and one byte more passes. At an age cut the file counts as younger
  // and not as older, so no file is in both groups or in neither. A time of 0 means unknown and
  // fails any age filter, even "younger than 100000 days", but passes when no age is asked for.
  const Case cases[] = {
      {"min: exactly the bound", {std::nullopt, std::nullopt, 1'048'576}, 1'048'576, 5, false},
      {"min: one byte more", {std::nullopt, std::nullopt, 1'048'576}, 1'048'577, 5, true},
      {"min 0: one byte", {std::nullopt, std::nullopt, 0}, 1, 5, true},
      {"min 0: empty file", {std::nullopt, std::nullopt, 0}, 0, 5, false},
      {"younger 7: at the cut", {std::nullopt, 7, std::nullopt}, 10, NOW_MS - 7 * DAY, true},
      {"younger 7: 1 ms older", {std::nullopt, 7, std::nullopt}, 10, NOW_MS - 7 * DAY - 1, false},
      {"older 7: at the cut", {7, std::nullopt, std::nullopt}, 10, NOW_MS - 7 * DAY, false},
      {"older 7: 1 ms older", {7, std::nullopt, std::nullopt}, 10, NOW_MS - 7 * DAY - 1, true},
      {"no time, no filter", {}, 10, 0, true},
      {"no time, older", {1, std::nullopt, std::nullopt}, 10, 0, false},
      {"no time, younger", {std::nullopt, 100000, std::nullopt}, 10, 0, false},
      {"both: inside", {7, 30, std::nullopt}, 10, NOW_MS - 10 * DAY, true},
      {"both: too young", {7, 30, std::nullopt}, 10, NOW_MS - DAY, false},
      {"both: too old", {7, 30, std::nullopt}, 10, NOW_MS - 40 * DAY, false},
      {"empty file, no filter", {}, 0, 5, true},
  };
  for (const Case& c : cases) {
    Entry f = file(20, 10, "f", c.alloc, std::nullopt, c.mtime_ms);
    f.size = 3;  // the logical size never counts
    VolumeIndex index = make_index("C:", {dir(10, ROOT_FRN, "d"), f});
    const FilteredSpaceView view = build_filtered_view(1, index, build_parent_of(index), c.filter, NOW_MS);
    const uint32_t fi = record_of(index, 20), di = record_of(index, 10);
    // Whether a file passed is read from its time, not its bytes: an empty file that passes has 0
    // bytes too, just like one that was filtered out.
    const bool passed = view.newest_mtime_ms[fi] != NO_NEWEST_MTIME;
    EXPECT_EQ(passed, c.passes) << c.what;
    EXPECT_EQ(view.subtree_bytes[fi], c.passes ? c.alloc : 0) << c.what;
    EXPECT_EQ(view.subtree_bytes[di], c.passes ? c.alloc : 0) << c.what;
    // A folder without a passing file holds the marker NO_NEWEST_MTIME instead of its own time, so
    // callers can tell that nothing below it counted.
    EXPECT_EQ(view.newest_mtime_ms[di], c.passes ? c.mtime_ms : NO_NEWEST_MTIME) << c.what;
    EXPECT_EQ(view.filtered_total, c.passes ? c.alloc : 0) << c.what;
  }
}

TEST(FilteredView, SumsNewestAndEmptyFolders) {
  VolumeIndex index = make_index("C:", {dir(10, ROOT_FRN, "a"), dir(11, 10, "b"), dir(12, 10, "empty"),
                                         file(20, 11, "x", 100, std::nullopt, 3000), file(21, 11, "y", 50, std::nullopt, 9000),
                                         file(22, 10, "z", 7, std::nullopt, 100), file(23, 77, "orphan", 1000, std::nullopt, 1)});
  const FilteredSpaceView view = build_filtered_view(1, index, build_parent_of(index), {}, NOW_MS);
  // "b" gets 100 + 50 = 150 and the later of its two times, 9000. "a" adds its own z of 7 bytes
  // and reaches 157. The total adds the orphan's 1000 to that.
  EXPECT_EQ(view.subtree_bytes[record_of(index, 11)], 150u);
  EXPECT_EQ(view.newest_mtime_ms[record_of(index, 11)], 9000);
  EXPECT_EQ(view.subtree_bytes[record_of(index, 10)], 157u);
  EXPECT_EQ(view.subtree_bytes[record_of(index, 12)], 0u);
  EXPECT_EQ(view.newest_mtime_ms[record_of(index, 12)], NO_NEWEST_MTIME);
  EXPECT_EQ(view.filtered_total, 1157u);  // the orphan counts in the total only
}

TEST(FilteredView, AncestorBoundOf257) {
  std::vector<Entry> recs;
  // A chain of 300 nested folders, longer than the number of ancestors a file is credited to.
  for (Frn f = 100; f < 400; ++f) recs.push_back(dir(f, f == 100 ? ROOT_FRN : f - 1, "d" + std::to_string(f)));
  recs.push_back(file(1000, 399, "deep", 8));
  VolumeIndex index = make_index("C:", recs);
  const FilteredSpaceView view = build_filtered_view(1, index, build_parent_of(index), {}, NOW_MS);
  // The file's folder (399) is its first ancestor, 399 - 256 = 143 its 257th.
  EXPECT_EQ(view.subtree_bytes[record_of(index, 143)], 8u);
  // Folder 142 would be the 258th ancestor and gets nothing. The total is counted per file, so the
  // cut does not lower it.
  EXPECT_EQ(view.subtree_bytes[record_of(index, 142)], 0u);
  EXPECT_EQ(view.filtered_total, 8u);
}

// Parent links that come back on themselves credit each folder once.
TEST(FilteredView, CyclesAndSelfParentsCountOnce) {
  VolumeIndex index = make_index("C:", {dir(10, 11, "a"), dir(11, 10, "b"), file(20, 10, "f", 5),
                                         dir(12, 12, "self"), file(21, 12, "g", 9), file(22, 22, "selffile", 4)});
  // From file 20 the way up is 10, 11, then 10 again, where it stops with 5 bytes in each. File 22
  // is its own parent and must not add its 4 bytes to itself twice. The total is 5 + 9 + 4 = 18.
  const FilteredSpaceView view = build_filtered_view(1, index, build_parent_of(index), {}, NOW_MS);
  EXPECT_EQ(view.subtree_bytes[record_of(index, 10)], 5u);
  EXPECT_EQ(view.subtree_bytes[record_of(index, 11)], 5u);
  EXPECT_EQ(view.subtree_bytes[record_of(index, 12)], 9u);
  EXPECT_EQ(view.subtree_bytes[record_of(index, 22)], 4u);
  EXPECT_EQ(view.filtered_total, 18u);
}

TEST(FilteredView, EmptyVolume) {
  VolumeIndex index = make_index("C:", {});
  // All three filter bounds are set, yet with no records there is nothing to test. The arrays run
  // parallel to the records and are empty as well.
  const FilteredSpaceView view = build_filtered_view(1, index, build_parent_of(index), {1, 2, 3}, NOW_MS);
  EXPECT_TRUE(view.subtree_bytes.empty());
  EXPECT_TRUE(view.newest_mtime_ms.empty());
  EXPECT_EQ(view.filtered_total, 0u);
}

TEST(FilteredView, CachedByKey) {
  Harness h;
  ViewContext ctx = h.context();
  VolumeIndex index = make_index("C:", {dir(10, ROOT_FRN, "a"), file(20, 10, "f", 100)});
  const SpaceFilter min50{std::nullopt, std::nullopt, 50};
  std::shared_ptr<const std::vector<uint32_t>> first_table;
  {
    // Each held view lives in its own block, so it is released before the next view is asked for
    // or the cached table is looked at.
    HeldView v = filtered_space_view(ctx.slots, 1, index, min50, ctx.clock);
    EXPECT_EQ(v->filtered_total, 100u);
  }
  // Keeping a shared pointer to the first table also keeps its memory in use. A rebuilt table
  // therefore cannot land on the same address and pass for the old one in the comparisons below.
  first_table = (*h.parents.lock())->parent_of;
  // Setting the flag leaves the entry count at 2, so the key is unchanged and the stored sum of
  // 100 is returned again. Whoever changes records in place cannot rely on the count to renew the
  // view.
  index.records[record_of(index, 20)].deleted = 1;  // no new entry: the stored view stays
  {
    HeldView v = filtered_space_view(ctx.slots, 1, index, min50, ctx.clock);
    EXPECT_EQ(v->filtered_total, 100u);
  }
  EXPECT_EQ(h.view_builds(), 1);
  // An absent filter never matches a present one, whatever the value.
  { HeldView v = filtered_space_view(ctx.slots, 1, index, SpaceFilter{std::nullopt, std::nullopt, std::nullopt}, ctx.clock); }
  EXPECT_EQ(h.view_builds(), 2);
  EXPECT_EQ((*h.parents.lock())->parent_of, first_table);  // same location and count: the table is reused
  // A third record changes the count that both caches compare, so the view and the parent table
  // are each built anew.
  index.push_record(IndexRecord{30, ROOT_FRN, 1, 1, 1, 0, 0, 0, 0, 0}, "new");
  { HeldView v = filtered_space_view(ctx.slots, 1, index, min50, ctx.clock); }
  EXPECT_EQ(h.view_builds(), 3);
  EXPECT_NE((*h.parents.lock())->parent_of, first_table);
  EXPECT_EQ((*h.parents.lock())->entry_count, 3u);
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

// The array shortcut answers what the map does, for dense and sparse numbers,
// deleted parents and a second live record of one number.
TEST(ParentLinks, SameAsTheMap) {
  // Base 100 gives small numbers close to zero, base 1,000,000,000 the same tree at numbers far
  // above the record count. Both ways of finding parents must agree on either.
  for (Frn base : {Frn{100}, Frn{1'000'000'000}}) {
    VolumeIndex index = testing::make_index("C:", {testing::dir(base, ROOT_FRN, "a"), testing::dir(base + 1, base, "b"),
                                                    testing::file(base + 2, base + 1, "f", 1), testing::file(base + 3, 77, "o", 1),
                                                    testing::dir(base + 4, ROOT_FRN, "gone"), testing::file(base + 5, base + 4, "g", 1)});
    index.records[testing::record_of(index, base + 4)].deleted = 1;
    // The folder leaves the map as well as being flagged, so file base + 5 now names a parent that
    // is no longer live.
    index.by_frn.erase(base + 4);
    index.push_record(IndexRecord{base, ROOT_FRN, 0, 0, 0, 0, 1, 0, 0, 0}, "a-again");
    // This record's parent number, base, now belongs to two live records, the case in which an
    // array and a map could settle on different ones.
    index.push_record(IndexRecord{base + 6, base, 0, 0, 0, 0, 0, 0, 0, 0}, "under-a");
    // push_record appends, so the new record's index is the count minus one.
    index.by_frn[base + 6] = index.record_count() - 1;
    EXPECT_EQ(parent_links(index), parent_record_indexes(index)) << base;
  }
}

}  // namespace
}  // namespace vorlisk
