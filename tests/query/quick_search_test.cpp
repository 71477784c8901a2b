/*
 * Runs quick searches over small in-memory indexes and checks which rows come back, in what order
 * and how many. Each test puts its volumes into a shared state object, then calls the search
 * directly or through its JSON command. Bits set by hand on records must be followed by
 * fill_record_flags before the index moves into the state, or the search would not see them. The
 * command's own tests also check that the stored results of the main query stay untouched and that
 * hidden matches are counted.
 */
#include "query/commands/quick_search_command.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_clock.h"
#include "support/index_builder.h"
#include "support/query_state.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::Entry;
using testing::file;
using testing::make_index;
using testing::record_by_frn;

// No query here filters by age, so the time itself does not affect the rows.
const testing::FakeClock CLOCK{0};

// Keeps the row order, so comparing paths checks the ranking as well as the selection.
std::vector<std::string> paths_of(const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.path);
  return out;
}

using Paths = std::vector<std::string>;

TEST(QuickSearch, LimitAndEmptyQueries) {
  testing::QueryTestState state;
  EXPECT_TRUE(quick_search(state, "x", std::nullopt, CLOCK).empty()) << "nothing indexed";
  std::vector<Entry> entries;
  // 60 matches exceed the largest limit of 50, so each row count below shows the limit at work and
  // not a shortage of matches.
  for (int k = 0; k < 60; ++k) entries.push_back(file(100 + k, 5, "x" + std::to_string(k)));
  state.volumes.lock()->emplace(1, make_index("C:", entries));
  // A missing limit means 12, 0 is raised to 1, and anything above 50 is cut to 50.
  const std::pair<std::optional<uint64_t>, size_t> limits[] = {
      {std::nullopt, 12}, {0, 1}, {8, 8}, {1000, 50}, {UINT64_MAX, 50}};
  for (const auto& [limit, rows] : limits) {
    // 12345 only marks the missing limit in the failure message.
    EXPECT_EQ(quick_search(state, "x", limit, CLOCK).size(), rows) << "limit " << limit.value_or(12345);
  }
  EXPECT_TRUE(quick_search(state, "", 8, CLOCK).empty());
  // The three bytes are U+3000, a wide space, which counts as blank. A blank query gives no rows
  // instead of all of them.
  EXPECT_TRUE(quick_search(state, " \t\xE3\x80\x80", 8, CLOCK).empty());
  EXPECT_TRUE(quick_search(state, "zzz", 8, CLOCK).empty());
}

TEST(QuickSearch, RankingByBuiltLengthThenLowerCasedPath) {
  testing::QueryTestState state;
  // U+212A KELVIN SIGN takes 3 bytes and lower-cases to the 1-byte k: the length
  // key is the path as built. Ab, aB and ab share one lower-cased path: they keep
  // their discovery (record) order, which the index build leaves open among them.
  VolumeIndex index = make_index("C:", {
      dir(10, 5, "dd"), file(100, 10, "ab"), file(101, 5, "abcd"), file(102, 5, "\xE2\x84\xAA"),
      file(103, 5, "Ab", 7, 8192), file(104, 5, "aB"), file(105, 5, "zb"), file(106, 5, "ab"),
      file(107, 5, "ab_sys"), file(108, 5, "ab_excl"),
  });
  // Both names contain "b" and would match, so only these bits keep them out of the expected rows.
  record_by_frn(index, 107).system = 1;
  record_by_frn(index, 108).excluded = 1;
  fill_record_flags(index);  // the query's flags column follows bits set by hand
  // Record numbers in rising order are the discovery order, which decides among the three equal
  // paths.
  std::vector<uint32_t> same{*index.by_frn.find(103), *index.by_frn.find(104), *index.by_frn.find(106)};
  std::sort(same.begin(), same.end());
  Paths expected;
  for (uint32_t i : same) expected.push_back("C:\\" + std::string(index.name(i)));
  // Lengths in bytes: C:\zb has 5, the Kelvin path 3 + 3 = 6, C:\abcd 7 and C:\dd\ab 8. Measured
  // after lower-casing, the Kelvin path would have 4 and come first.
  for (const char* p : {"C:\\zb", "C:\\\xE2\x84\xAA", "C:\\abcd", "C:\\dd\\ab"}) expected.push_back(p);
  // The move comes last because the expected paths above are built from the index's names.
  state.volumes.lock()->emplace(1, std::move(index));

  auto rows = quick_search(state, "b,\xE2\x84\xAA", 50, CLOCK);
  EXPECT_EQ(paths_of(rows), expected);
  // Logical sizes, whatever the main window shows.
  for (const auto& row : rows) {
    // The file was built with size 7 and allocation 8192.
    if (row.path == "C:\\Ab") {
      EXPECT_EQ(row.size, 7u);
    }
  }
}

TEST(QuickSearch, OnlyTheFirstTwoThousandCandidatesAreRanked) {
  // B:\n is the shortest path and wins whenever it is ranked. After 2000 matches it is candidate
  // 2001 and gets dropped; after 1999 it is the last one taken.
  for (int first_volume_matches : {2000, 1999}) {
    testing::QueryTestState state;
    std::vector<Entry> many;
    for (int k = 0; k < first_volume_matches; ++k) many.push_back(file(100 + k, 5, "long_name_" + std::to_string(k)));
    // This volume has the larger key, so walking the volumes by key would reach B: first and fail
    // the 2000 case.
    state.volumes.lock()->emplace(2, make_index("A:", many));  // first in the volume order
    state.volumes.lock()->emplace(1, make_index("B:", {file(100, 5, "n")}));
    auto rows = quick_search(state, "n", 1, CLOCK);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path == "B:\\n", first_volume_matches < 2000) << first_volume_matches << " matches first";
  }
}

TEST(QuickSearch, TypeFileAloneAndFolderSizes) {
  testing::QueryTestState state;
  state.volumes.lock()->emplace(1, make_index("/data", {
      dir(10, 5, "d"), file(100, 10, "f", 10, 4096), file(101, 5, "gg", 3, 4096),
  }));
  // A type filter alone is enough to search, and the folder d stays out.
  auto rows = quick_search(state, "type:file", std::nullopt, CLOCK);
  EXPECT_EQ(paths_of(rows), (Paths{"/data/gg", "/data/d/f"}));
  rows = quick_search(state, "d", std::nullopt, CLOCK);
  // The letter d also occurs in /data and so in every path; a single row shows that the term is
  // matched against names.
  ASSERT_EQ(rows.size(), 1u);
  // A folder reports the allocated total of its contents, 4096, and not the logical 10 bytes of f.
  EXPECT_EQ(rows[0], (ResultRow{"/data/d", true, 4096, 1}));
}

TEST(QuickSearch, CommandLeavesTheResultSetAlone) {
  testing::QueryTestState state;
  state.volumes.lock()->emplace(1, make_index("C:", {file(100, 5, "Readme.md", 3, 4096, 9)}));
  // The second hit names a volume that does not exist, so any attempt to rebuild or tidy the
  // stored hits would show.
  state.results.lock()->hits = {Hit{1, 0}, Hit{5, 5}};
  // A null limit is accepted like a missing one.
  auto reply = cmd_quick_search(state, CLOCK, *CommandArgs::parse(R"({"query":"readme","limit":null})"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, R"([{"path":"C:\\Readme.md","is_dir":false,"size":3,"mtime_ms":9}])");
  EXPECT_EQ(state.results.lock()->hits, (std::vector<Hit>{Hit{1, 0}, Hit{5, 5}}));
  // Negative, fractional and quoted limits are refused instead of adjusted, and so is a call
  // without a query.
  for (const char* bad : {R"({"query":"a","limit":-1})", R"({"query":"a","limit":1.5})", R"({"limit":3})",
                          R"({"query":"a","limit":"3"})"}) {
    EXPECT_FALSE(cmd_quick_search(state, CLOCK, *CommandArgs::parse(bad)).ok()) << bad;
  }
}

// Where every match lies in a system area the window shows no row; asked
// for, the reply says how many are hidden there, over every location, up to
// the candidate bound.
TEST(QuickSearch, SaysHowManyMatchesTheSystemAreasHide) {
  testing::QueryTestState state;
  VolumeIndex first = make_index("/", {dir(10, 5, "usr"), file(100, 10, "libc.so.6"), file(101, 10, "libc.so"),
                                       file(102, 5, "notes.txt")});
  // The folder's bit is not passed down by setting it here, so each file gets its own.
  record_by_frn(first, 10).system = 1;
  record_by_frn(first, 100).system = 1;
  record_by_frn(first, 101).system = 1;
  fill_record_flags(first);
  VolumeIndex second = make_index("/srv", {file(100, 5, "libc.so.old")});
  record_by_frn(second, 100).system = 1;
  fill_record_flags(second);
  state.volumes.lock()->emplace(1, std::move(first));
  state.volumes.lock()->emplace(2, std::move(second));
  // Turns a failed command into text, so that a mismatch shows the error.
  const auto reply = [&](const std::string& args) {
    Result<std::string> r = cmd_quick_search(state, CLOCK, *CommandArgs::parse(args));
    return r.ok() ? *r : "error: " + r.error();
  };
  // Two matches on / and one on /srv make 3; the folder usr does not match.
  EXPECT_EQ(reply(R"({"query":"libc.so","countHidden":true})"), R"({"rows":[],"hidden_system":3,"hidden_more":false})");
  EXPECT_EQ(reply(R"({"query":"libc.so"})"), "[]") << "the plain reply stays a row list";
  EXPECT_EQ(reply(R"({"query":"notes","countHidden":true})"),
            R"({"rows":[{"path":"/notes.txt","is_dir":false,"size":0,"mtime_ms":1}],"hidden_system":0,"hidden_more":false})");
  // Zero hidden matches tells "nothing found" apart from "found, but hidden".
  EXPECT_EQ(reply(R"({"query":"nothing-like-it","countHidden":true})"), R"({"rows":[],"hidden_system":0,"hidden_more":false})");

  std::vector<Entry> many;
  // 2100 matches go past the candidate bound, so the count stops there and the flag tells that
  // more exist.
  for (int k = 0; k < 2100; ++k) many.push_back(file(100 + k, 5, "cache" + std::to_string(k)));
  VolumeIndex crowded = make_index("/var", many);
  for (IndexRecord& r : crowded.records) r.system = 1;
  fill_record_flags(crowded);
  state.volumes.lock()->emplace(3, std::move(crowded));
  // The temporary lock lives until the end of the statement and so covers the whole count.
  const HiddenMatches hidden = quick_search_hidden(*state.volumes.lock(), "cache", CLOCK);
  EXPECT_EQ(hidden.count, QUICK_SEARCH_MAX_CANDIDATES);
  EXPECT_TRUE(hidden.more);
}

}  // namespace
}  // namespace vorlisk
