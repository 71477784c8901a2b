/*
 * Checks how a stored list of hits becomes sorted, windowed and written as JSON rows. A hit is
 * only a volume key and a record number; names, sizes and paths are looked up in the volumes when
 * needed, so a hit can outlive its volume or its record. Sorting reorders the stored list in
 * place, which makes each sort depend on the order left by the one before. Fetching reads a window
 * of that list and leaves out hits whose volume is gone.
 */
#include "query/commands/result_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index/journal_changes.h"
#include "support/index_builder.h"
#include "support/query_state.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::file;
using testing::make_index;

TEST(ResultRowsJson, ExactText) {
  EXPECT_EQ(write_result_rows_json({}), "[]");
  std::vector<ResultRow> rows{
      {"C:\\Temp\\a\"b\tc\x01\xC3\xA9/", true, 18'446'744'073'709'551'615u, -5},
      {"/home/x", false, 0, 1'700'000'000'000},
  };
  EXPECT_EQ(write_result_rows_json(std::move(rows)),
            "[{\"path\":\"C:\\\\Temp\\\\a\\\"b\\tc\\u0001\xC3\xA9/\",\"is_dir\":true,"
            "\"size\":18446744073709551615,\"mtime_ms\":-5},"
            "{\"path\":\"/home/x\",\"is_dir\":false,\"size\":0,\"mtime_ms\":1700000000000}]");
}

// Tests address hits by their position in initial, so changing its order changes what they check.
class ResultRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.volumes.lock()->emplace(1, make_index("C:", {
        dir(10, 5, "Docs", 1),
        file(100, 10, "b.txt", 5, 4096, 3),
        file(101, 5, "A.txt", 5, 100, 0),
        file(102, 5, "c.bin", 1, 8192, 2),
    }));
    // The lock used for the insertion above ended with its statement, so taking it again here does
    // not wait on itself.
    auto volumes = state.volumes.lock();
    const VolumeIndex& v = volumes->at(1);
    // This order is sorted by none of the keys. b.txt before A.txt matters, since their equal
    // sizes make ties that keep it.
    for (Frn frn : {100, 101, 10, 102}) initial.push_back({1, *v.by_frn.find(frn)});
    initial.push_back({9, 0});  // its volume is gone
  }

  // The names of the stored hits in order; "-" for a hit without a record.
  std::vector<std::string> order() {
    auto volumes = state.volumes.lock();
    auto results = state.results.lock();
    std::vector<std::string> out;
    for (const Hit& h : results->hits) {
      auto it = volumes->find(h.volume);
      // The volume is checked before the record number is used, as the last hit has no index to
      // look into.
      out.emplace_back(it == volumes->end() ? "-" : std::string(it->second.name(h.record)));
    }
    return out;
  }

  testing::QueryTestState state;
  std::vector<Hit> initial;  // b.txt, A.txt, Docs, c.bin, a hit of a gone volume
};

using Names = std::vector<std::string>;

TEST_F(ResultRowsTest, SortKeys) {
  // applied is the key really used, which differs from the requested one when that is unknown.
  struct Case {
    const char* key;
    bool desc, use_alloc;
    const char* applied;
    Names expected;
  };
  // A hit of a gone volume counts as 0 or as an empty text: by mtime it ties with A.txt and stays
  // behind it. Names compare without case, but keys do not: "Size" is unknown and falls back to
  // name. By allocation b.txt and Docs tie at 4096 and keep their prior order.
  const Case cases[] = {
      {"size", false, false, "size", {"-", "c.bin", "b.txt", "A.txt", "Docs"}},  // b, A tie: prior order
      {"size", true, false, "size", {"Docs", "A.txt", "b.txt", "c.bin", "-"}},   // the exact reverse
      {"size", false, true, "size", {"-", "A.txt", "b.txt", "Docs", "c.bin"}},   // folder: aggregated either way
      {"mtime", false, false, "mtime", {"A.txt", "-", "Docs", "c.bin", "b.txt"}},
      {"mtime", true, false, "mtime", {"b.txt", "c.bin", "Docs", "-", "A.txt"}},
      {"name", false, false, "name", {"-", "A.txt", "b.txt", "c.bin", "Docs"}},
      {"Size", false, false, "name", {"-", "A.txt", "b.txt", "c.bin", "Docs"}},
      {"", true, false, "name", {"Docs", "c.bin", "b.txt", "A.txt", "-"}},
      {"path", false, false, "path", {"-", "A.txt", "c.bin", "Docs", "b.txt"}},
  };
  for (const auto& c : cases) {
    // Ties fall back on the previous order, so each case has to start from the same list.
    state.results.lock()->hits = initial;
    SortOutcome outcome = sort_results(state, *real_clock(), c.key, c.desc, c.use_alloc);
    EXPECT_EQ(sort_key_text(outcome.applied), c.applied) << "key '" << c.key << "'";
    EXPECT_GE(outcome.elapsed_ms, 0.0);
    EXPECT_EQ(order(), c.expected) << "key '" << c.key << "' desc=" << c.desc << " alloc=" << c.use_alloc;
  }
}

TEST_F(ResultRowsTest, SortsComposeAndEmptySetsStayEmpty) {
  const Hit b = initial[0], a = initial[1];  // equal sizes
  // Descending reverses the whole ascending result, ties included. Equal sizes therefore swap on
  // each run: {a, b} becomes {b, a} and then {a, b} again.
  state.results.lock()->hits = {a, b};
  (void)sort_results(state, *real_clock(), "size", true, false);
  EXPECT_EQ(state.results.lock()->hits, (std::vector<Hit>{b, a}));
  (void)sort_results(state, *real_clock(), "size", true, false);
  EXPECT_EQ(state.results.lock()->hits, (std::vector<Hit>{a, b}));

  state.results.lock()->hits.clear();
  auto args = CommandArgs::parse(R"({"key":"size","desc":false,"useAlloc":false})");
  auto reply = cmd_sort_results(state, *real_clock(), *args);
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto json = nlohmann::ordered_json::parse(*reply);
  // ordered_json keeps the order of the text, so begin() is the key written first; a json type
  // that sorts its keys would hide a changed order.
  EXPECT_EQ(json.begin().key(), "applied");
  EXPECT_EQ(json["applied"], "size");
  // Even a whole number of milliseconds must be written with a fraction, as 0.0 and not 0, or it
  // would parse as an integer.
  EXPECT_TRUE(json["elapsed_ms"].is_number_float());
  EXPECT_TRUE(state.results.lock()->hits.empty());
}

TEST_F(ResultRowsTest, PathSortUpToTwoHundredThousandHits) {
  // The bound itself still sorts by path; one hit more falls back to name.
  for (size_t n : {PATH_SORT_MAX_HITS, PATH_SORT_MAX_HITS + 1}) {
    std::vector<Hit> hits;
    hits.reserve(n);
    // k % 4 repeats the four living hits and leaves out the one of the gone volume.
    for (size_t k = 0; k < n; ++k) hits.push_back(initial[k % 4]);
    state.results.lock()->hits = std::move(hits);
    SortOutcome outcome = sort_results(state, *real_clock(), "path", false, false);
    EXPECT_EQ(sort_key_text(outcome.applied), n == PATH_SORT_MAX_HITS ? "path" : "name") << n << " hits";
  }
}

TEST_F(ResultRowsTest, FetchWindows) {
  state.results.lock()->hits = {initial[4], initial[0], initial[2], initial[1]};
  auto paths = [&](uint64_t offset, uint64_t count, bool use_alloc = false) {
    std::vector<std::string> out;
    for (const auto& row : fetch_results(state, offset, count, use_alloc)) {
      out.push_back(row.path + " " + std::to_string(row.size));
    }
    return out;
  };
  // The gone volume's hit takes a place of the window but gives no row.
  EXPECT_EQ(paths(0, 2), Names{"C:\\Docs\\b.txt 5"});
  EXPECT_EQ(paths(1, 10, true), (Names{"C:\\Docs\\b.txt 4096", "C:\\Docs 4096", "C:\\A.txt 100"}));
  // An offset equal to the number of hits is past the end and gives an empty list, not an error.
  EXPECT_EQ(paths(4, 1), Names{});
  // Offset plus count would wrap around here, so the window has to be cut to the list without that
  // sum.
  EXPECT_EQ(paths(UINT64_MAX, UINT64_MAX), Names{});
  EXPECT_EQ(paths(0, 0), Names{});

  // Hits of records that live changes replaced still give rows: the path of the
  // newer record of that Frn, or "<orphan>" when the Frn is gone.
  {
    // The block releases the lock before paths() fetches from the same volumes.
    auto volumes = state.volumes.lock();
    std::vector<JournalChange> changes{JournalUpsert{100, 5, "moved.txt", false, 5, 3}, JournalDelete{101}};
    apply_journal_changes(volumes->at(1), changes, [](std::string) {});
  }
  // Docs drops from 4096 to 0 because its only file moved to the root. The deleted A.txt still
  // shows its size of 5 from the old record.
  EXPECT_EQ(paths(1, 3), (Names{"C:\\moved.txt 5", "C:\\Docs 0", "C:\\<orphan> 5"}));

  std::vector<Hit> many(100'000, initial[3]);
  state.results.lock()->hits = many;
  // A count as large as the list is cut to the row cap.
  EXPECT_EQ(fetch_results(state, 0, 100'000, false).size(), FETCH_MAX_ROWS);
  // The cap limits the rows, not the offset: starting at 99999 of 100'000 leaves one row, although
  // five are asked for.
  auto args = CommandArgs::parse(R"({"offset":99999,"count":5,"useAlloc":false})");
  auto reply = cmd_fetch_results(state, *args);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, R"([{"path":"C:\\c.bin","is_dir":false,"size":1,"mtime_ms":2}])");
}

TEST_F(ResultRowsTest, ArgumentErrors) {
  // Negative and fractional numbers are refused, and useAlloc has no default.
  for (const char* json : {R"({"offset":-1,"count":5,"useAlloc":false})", R"({"offset":0,"count":1.5,"useAlloc":false})",
                           R"({"offset":0,"count":5})"}) {
    auto args = CommandArgs::parse(json);
    EXPECT_FALSE(cmd_fetch_results(state, *args).ok()) << json;
  }
  auto args = CommandArgs::parse(R"({"key":"size","desc":false})");
  auto reply = cmd_sort_results(state, *real_clock(), *args);
  ASSERT_FALSE(reply.ok());
  // The message names both the command and the missing key, and is compared word for word.
  EXPECT_EQ(reply.error(), "command sort_results missing required key useAlloc");
}

}  // namespace
}  // namespace vorlisk
