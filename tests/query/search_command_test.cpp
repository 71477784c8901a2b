#include "query/commands/search_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "query/commands/result_commands.h"
#include "query/query_eval.h"
#include "support/fake_clock.h"
#include "support/index_builder.h"
#include "support/query_state.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::file;
using testing::make_index;
using testing::record_by_frn;

constexpr int64_t DAY = MS_PER_DAY;
constexpr int64_t NOW = 20'000 * DAY;
const testing::FakeClock CLOCK{NOW};

// The reply with "elapsed_ms" checked (a number, not negative) and taken out, so
// that the rest compares as text in its key order.
std::string stable_reply(const std::string& reply) {
  auto json = nlohmann::ordered_json::parse(reply);
  EXPECT_TRUE(json.at("elapsed_ms").is_number_float()) << reply;
  EXPECT_GE(json.at("elapsed_ms").get<double>(), 0.0);
  json.erase("elapsed_ms");
  EXPECT_EQ(reply.find(' '), std::string::npos) << "compact: " << reply;
  return json.dump();
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids in the opposite order of the roots: the volume order is by root.
    VolumeIndex d = make_index("D:\\Data", {
        dir(10, 5, "Big"),
        file(100, 10, "movie.mkv", 3'000'000'000, 3'000'004'096, 5 * DAY),
        file(101, 5, "notes.txt", 7, 4'096, 9 * DAY),
    });
    VolumeIndex c = make_index("C:\\", {
        dir(10, 5, "Users"),
        file(100, 10, "a notes.txt", 7, 8'192, 9 * DAY),
        file(101, 10, "B.txt", 2'000, 4'096, 1 * DAY),
        file(102, 5, "sys.txt", 1, 1, 1),
    });
    record_by_frn(c, 102).system = 1;
    fill_record_flags(c);  // the query's flags column follows bits set by hand
    auto volumes = state.volumes.lock();
    volumes->emplace(D_ID, std::move(d));
    volumes->emplace(C_ID, std::move(c));
  }

  std::string search(std::string query, bool include_system = false, bool use_alloc = false,
                     std::optional<std::vector<VolumeId>> scope = std::nullopt) {
    return stable_reply(run_search(state, {std::move(query), include_system, use_alloc, std::move(scope)},
                                   CLOCK));
  }

  // The stored hits as "root|name".
  std::vector<std::string> stored() {
    auto volumes = state.volumes.lock();
    auto results = state.results.lock();
    std::vector<std::string> out;
    for (const Hit& h : results->hits) {
      const VolumeIndex& v = volumes->at(h.volume);
      out.push_back(v.root + "|" + std::string(v.name(h.record)));
    }
    return out;
  }

  static constexpr VolumeId D_ID = 1, C_ID = 2;
  testing::QueryTestState state;
};

using Rows = std::vector<std::string>;

TEST_F(SearchTest, ReplyAndDefaultOrders) {
  struct Case {
    const char* query;
    bool include_system, use_alloc;
    const char* reply;
    Rows hits;
  };
  const Case cases[] = {
      // Path order, ascending lower-cased paths: C:\ before D:\Data.
      {"txt", false, false, R"({"total":3,"bytes":2014,"indexed":7,"sorted":true,"roots":["C:\\","D:\\Data"]})",
       {"C:\\|a notes.txt", "C:\\|B.txt", "D:\\Data|notes.txt"}},
      {"txt", true, true, R"({"total":4,"bytes":16385,"indexed":7,"sorted":true,"roots":["C:\\","D:\\Data"]})",
       {"C:\\|sys.txt", "C:\\|a notes.txt", "C:\\|B.txt", "D:\\Data|notes.txt"}},
      // Size descending, folders by their aggregated bytes; "bytes" counts files only.
      {"size:>1gb", false, false,
       R"({"total":2,"bytes":3000000000,"indexed":7,"sorted":true,"roots":["C:\\","D:\\Data"]})",
       {"D:\\Data|Big", "D:\\Data|movie.mkv"}},
      // Equal sizes keep root order, then record order; size wins over time.
      {"notes size:>0 modified:>1970-01-01", false, false,
       R"({"total":2,"bytes":14,"indexed":7,"sorted":true,"roots":["C:\\","D:\\Data"]})",
       {"C:\\|a notes.txt", "D:\\Data|notes.txt"}},
      // Time descending; equal times keep root order.
      {"modified:<30000d type:file", false, false,
       R"({"total":4,"bytes":3000002014,"indexed":7,"sorted":true,"roots":["C:\\","D:\\Data"]})",
       {"C:\\|a notes.txt", "D:\\Data|notes.txt", "D:\\Data|movie.mkv", "C:\\|B.txt"}},
      // No hits: sorted only with a size_gt bound.
      {"zzz size:>10mb", false, false, R"({"total":0,"bytes":0,"indexed":7,"sorted":true,"roots":["C:\\","D:\\Data"]})", {}},
      {"zzz size:<10mb", false, false, R"({"total":0,"bytes":0,"indexed":7,"sorted":false,"roots":["C:\\","D:\\Data"]})", {}},
      {"zzz modified:<1d", false, false, R"({"total":0,"bytes":0,"indexed":7,"sorted":false,"roots":["C:\\","D:\\Data"]})", {}},
      {"", false, false, R"({"total":0,"bytes":0,"indexed":7,"sorted":false,"roots":["C:\\","D:\\Data"]})", {}},
      {" \t ", true, false, R"({"total":0,"bytes":0,"indexed":7,"sorted":false,"roots":["C:\\","D:\\Data"]})", {}},
  };
  for (const auto& c : cases) {
    state.results.lock()->hits = {Hit{99, 99}};  // replaced whole by every search
    EXPECT_EQ(search(c.query, c.include_system, c.use_alloc), c.reply) << "query '" << c.query << "'";
    EXPECT_EQ(stored(), c.hits) << "query '" << c.query << "'";
  }
}

TEST_F(SearchTest, Scope) {
  EXPECT_EQ(search("txt", false, false, std::vector<VolumeId>{}),
            R"({"total":3,"bytes":2014,"indexed":7,"sorted":true,"roots":["C:\\","D:\\Data"]})");
  EXPECT_EQ(search("txt", false, false, std::vector<VolumeId>{7}),
            R"({"total":0,"bytes":0,"indexed":0,"sorted":false,"roots":[]})");
  EXPECT_EQ(search("zzz", false, false, std::vector<VolumeId>{D_ID, 7, D_ID}),
            R"({"total":0,"bytes":0,"indexed":3,"sorted":false,"roots":["D:\\Data"]})");
  EXPECT_EQ(stored(), Rows{});
  state.volumes.lock()->clear();
  EXPECT_EQ(search("txt"), R"({"total":0,"bytes":0,"indexed":0,"sorted":false,"roots":[]})");
}

// The first rows of the new set come with the reply when asked for: the same
// rows as a fetch of the same positions right after it, none unless asked.
TEST_F(SearchTest, FirstRowsInTheReply) {
  struct Case {
    const char* query;
    bool use_alloc;
    uint64_t first_rows;
  };
  const Case cases[] = {
      {"txt", false, 2}, {"txt", true, 2}, {"txt", false, 3}, {"txt", false, 50},
      {"size:>1gb", false, 1}, {"zzz", false, 10}, {"", false, 10},
  };
  for (const auto& c : cases) {
    SearchArgs args{c.query, false, c.use_alloc, std::nullopt};
    args.first_rows = c.first_rows;
    auto reply = nlohmann::ordered_json::parse(run_search(state, args, CLOCK));
    ASSERT_TRUE(reply.contains("rows")) << c.query;
    EXPECT_EQ(std::prev(reply.end()).key(), "rows") << "the rows come last";
    auto fetched = nlohmann::ordered_json::parse(
        write_result_rows_json(fetch_results(state, 0, c.first_rows, c.use_alloc)));
    EXPECT_EQ(reply["rows"], fetched) << "query '" << c.query << "' first " << c.first_rows;
    EXPECT_EQ(reply["rows"].size(), std::min<uint64_t>(c.first_rows, reply["total"].get<uint64_t>()));
  }
  // not asked for: the reply as before
  EXPECT_FALSE(nlohmann::json::parse(run_search(state, {"txt", false, false, std::nullopt}, CLOCK)).contains("rows"));
}

TEST(SearchOrder, PathOrderUpToTenThousandHits) {
  // Record order (by name) interleaves the two folders; path order puts all of
  // C:\b first.
  std::vector<testing::Entry> entries{dir(10, 5, "b"), dir(11, 5, "z")};
  for (int k = 0; k < 10'001; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", k);
    entries.push_back(file(100 + k, k % 2 ? 10 : 11, name));
  }
  testing::QueryTestState state;
  state.volumes.lock()->emplace(1, make_index("C:", entries));
  auto first_paths = [&] {
    auto volumes = state.volumes.lock();
    auto results = state.results.lock();
    const VolumeIndex& v = volumes->at(1);
    return std::vector<std::string>{record_path(v, v.records[results->hits[0].record].frn),
                                    record_path(v, v.records[results->hits[1].record].frn)};
  };
  auto reply = nlohmann::json::parse(run_search(state, {"f", false, false, {}}, CLOCK));
  EXPECT_EQ(reply["total"], 10'001);
  EXPECT_EQ(reply["sorted"], false);
  EXPECT_EQ(first_paths(), (std::vector<std::string>{"C:\\z\\f00000", "C:\\b\\f00001"}));

  {
    auto volumes = state.volumes.lock();
    record_by_frn(volumes->at(1), 100).deleted = 1;
    fill_record_flags(volumes->at(1));  // the query's flags column follows bits set by hand
  }
  reply = nlohmann::json::parse(run_search(state, {"f", false, false, {}}, CLOCK));
  EXPECT_EQ(reply["total"], 10'000);
  EXPECT_EQ(reply["sorted"], true);
  EXPECT_EQ(first_paths(), (std::vector<std::string>{"C:\\b\\f00001", "C:\\b\\f00003"}));

  // the rows with the reply are at most a fetch's 500
  SearchArgs many{"f", false, false, {}};
  many.first_rows = 10'000;
  EXPECT_EQ(nlohmann::json::parse(run_search(state, many, CLOCK))["rows"].size(), FETCH_MAX_ROWS);
}

// Only the first screen: past 10,000 hits the set keeps the evaluation's order,
// so the first hits found are its first rows; the reply holds just them and
// the result set stays the earlier search's. A search keyed by size or time, or
// one that finds no more than 10,000 hits, runs whole as without the flag.
TEST(SearchFirstOnly, TheFirstScreenBeforeTheCount) {
  testing::QueryTestState state;
  for (VolumeId id : {1, 2}) {
    std::vector<testing::Entry> entries{dir(10, 5, "b"), dir(11, 5, "z")};
    for (int k = 0; k < 6'000; ++k) {
      char name[16];
      std::snprintf(name, sizeof name, "f%05d", k);
      entries.push_back(file(100 + k, k % 2 ? 10 : 11, name, 1 + k % 7, 4'096, (1 + k % 5) * DAY));
    }
    state.volumes.lock()->emplace(id, make_index(id == 1 ? "C:" : "D:", entries));
  }
  auto search = [&](const char* text, bool first_only, uint64_t rows) {
    SearchArgs args{text, false, false, {}};
    args.first_rows = rows;
    args.first_only = first_only;
    return nlohmann::ordered_json::parse(run_search(state, args, CLOCK));
  };
  ASSERT_EQ(search("f00", false, 0)["total"], 2'000);
  auto stored = [&] { return state.results.lock()->hits.size(); };
  struct Case {
    const char* query;
    uint64_t rows;
    bool partial;
  };
  const Case cases[] = {
      {"f", 40, true},             // 12,000 hits over both volumes
      {"f 0", 500, true},          // the rows of one fetch at most
      {"f01", 7, false},           // 2,000 hits: path order, run whole
      {"f size:>3b", 40, false},   // by size
      {"f modified:<3d", 40, false},  // by time
      {"zzz", 40, false},
  };
  for (const auto& c : cases) {
    auto first = search(c.query, true, c.rows);
    auto whole = search(c.query, false, c.rows);
    EXPECT_EQ(first["rows"], whole["rows"]) << c.query;
    if (c.partial) {
      EXPECT_EQ(first["partial"], true) << c.query;
      EXPECT_FALSE(first.contains("total")) << c.query;
      EXPECT_EQ(first["rows"].size(), c.rows) << c.query;
      EXPECT_GT(whole["total"].get<uint64_t>(), PATH_ORDER_MAX_HITS) << c.query;
      // the partial search left the earlier set
      search("f00", false, 0);
      search(c.query, true, c.rows);
      EXPECT_EQ(stored(), 2'000u) << c.query;
    } else {
      EXPECT_FALSE(first.contains("partial")) << c.query;
      first.erase("elapsed_ms");
      whole.erase("elapsed_ms");
      EXPECT_EQ(first, whole) << c.query;
      search("f00", false, 0);
      search(c.query, true, c.rows);
      EXPECT_EQ(stored(), whole["total"].get<uint64_t>()) << c.query;  // stored, like the whole one
    }
  }
  // without rows asked for, the flag changes nothing
  EXPECT_EQ(search("f", true, 0)["total"], 12'000);
  // the command's argument
  auto args = CommandArgs::parse(R"({"query":"f","firstRows":3,"firstOnly":true})");
  ASSERT_TRUE(args.ok());
  auto reply = cmd_search(state, CLOCK, *args);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(nlohmann::json::parse(*reply)["rows"].size(), 3u);
}

// A page's numbered searches: one that a newer number overtakes, before its
// evaluation, during it (at its next range) or before it stores its hits,
// answers {"superseded":true} and leaves the result set as the search before
// it left it; the newer one and an unnumbered one are never stopped.
TEST(SearchSuperseded, ANewerKeyPressStopsAnOlderEvaluation) {
  std::vector<testing::Entry> entries{dir(10, 5, "items")};
  for (int k = 0; k < 200'000; ++k) entries.push_back(file(100 + k, 10, "item_" + std::to_string(k)));
  testing::QueryTestState state;
  state.volumes.lock()->emplace(1, make_index("C:", entries));
  auto search = [&](const char* text, uint64_t seq, const std::function<void()>& before_store = {}) {
    SearchArgs args{text, false, false, {}};
    args.seq = seq;
    return nlohmann::json::parse(run_search(state, args, CLOCK, before_store));
  };
  auto stored = [&] { return state.results.lock()->hits.size(); };
  EXPECT_EQ(search("item_", 5)["total"], 200'000);
  EXPECT_EQ(stored(), 200'000u);
  // Overtaken before its evaluation: a lower number than the newest begun.
  EXPECT_EQ(search("item_1", 4).dump(), R"({"superseded":true})");
  EXPECT_EQ(stored(), 200'000u);
  // Overtaken between its evaluation and the store.
  EXPECT_EQ(search("item_1", 6, [&] { state.newest_search = 7; }).dump(), R"({"superseded":true})");
  EXPECT_EQ(stored(), 200'000u);
  // The newer one goes through, and a search without a number is never stopped.
  EXPECT_EQ(search("item_2", 7)["total"], 11'111);
  EXPECT_EQ(search("item_3", 0)["total"], 11'111);
  EXPECT_EQ(stored(), 11'111u);

  // During the evaluation: every range claimed after the newer number came
  // is left, so a parallel evaluation gives far fewer hits than all.
  const VolumeIndex& index = state.volumes.lock()->at(1);
  ParsedQuery query = parse_query("item_", CLOCK);
  std::atomic<uint64_t> newest{1};
  EvalOptions options;
  options.max_workers = 3;
  options.newest = &newest;
  options.mine = 1;
  std::vector<uint32_t> all;
  run_query_on_volume(index, query, all, options);
  EXPECT_EQ(all.size(), 200'001u - 1);  // not superseded: every item (the folder is no hit)
  newest = 2;
  EXPECT_TRUE(options.superseded());
  std::vector<uint32_t> stopped;
  run_query_on_volume(index, query, stopped, options);
  EXPECT_LT(stopped.size(), all.size() / 4);
  for (const char* text : {"path:items item_", "item_ !zzz"}) {  // the path test's batches and phases too
    stopped.clear();
    run_query_on_volume(index, parse_query(text, CLOCK), stopped, options);
    EXPECT_LT(stopped.size(), all.size() / 4) << text;
  }
}

TEST_F(SearchTest, CommandArguments) {
  auto call = [&](const char* json) {
    auto args = CommandArgs::parse(json);
    EXPECT_TRUE(args.ok()) << json;
    return cmd_search(state, CLOCK, *args);
  };
  auto ok = call(R"({"query":"txt","includeSystem":null,"useAlloc":true,"scope":[2]})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(stable_reply(*ok), R"({"total":2,"bytes":12288,"indexed":4,"sorted":true,"roots":["C:\\"]})");

  auto rows = call(R"({"query":"txt","firstRows":1})");
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(nlohmann::json::parse(*rows)["rows"].size(), 1u);
  EXPECT_FALSE(call(R"({"query":"x","firstRows":-1})").ok());
  EXPECT_FALSE(call(R"({"query":"x","firstRows":"2"})").ok());

  auto missing = call(R"({"includeSystem":true})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "command search missing required key query");
  EXPECT_FALSE(call(R"({"query":"x","scope":[-1]})").ok());
  EXPECT_FALSE(call(R"({"query":"x","useAlloc":1})").ok());
  EXPECT_FALSE(call(R"({"query":7})").ok());
}

}  // namespace
}  // namespace vorlisk
