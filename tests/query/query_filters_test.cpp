#include "query/query_filters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/fake_clock.h"

namespace vorlisk {
namespace {

constexpr int64_t NOW = 1'750'000'000'000;
const testing::FakeClock CLOCK{NOW};

std::string filled(std::string_view sample) {
  std::string out;
  for (char c : sample) {
    if (c == '@') out += "ab";
    else if (c == '#') out += "5";
    else out += c;
  }
  return out;
}

TEST(QueryFilters, EachRowHasItsOwnName) {
  std::set<std::string_view> names;
  for (const QueryFilter& filter : query_filters()) {
    EXPECT_TRUE(names.insert(filter.name.value).second) << filter.name.value;
  }
}

// The samples feed the generated queries of the differential test: a sample
// its own row does not hold would leave the row untested there.
TEST(QueryFilters, EverySampleParsesIntoItsRow) {
  for (const QueryFilter& filter : query_filters()) {
    for (std::string_view sample : filter.samples) {
      const std::string text = filled(sample);
      const ParsedQuery query = parse_query(text, CLOCK);
      EXPECT_TRUE(filter.holds(query)) << filter.name.value << ": '" << text << "'";
      EXPECT_FALSE(is_empty_query(query)) << text;
    }
  }
}

TEST(QueryFilters, TheEmptyQueryHoldsNone) {
  const ParsedQuery empty = parse_query("  ", CLOCK);
  for (const QueryFilter& filter : query_filters()) EXPECT_FALSE(filter.holds(empty)) << filter.name.value;
}

// Every token fills a field or is ignored: the last row takes any token.
TEST(QueryFilters, TheLastRowTakesEveryToken) {
  const QueryFilter& last = query_filters().back();
  EXPECT_EQ(last.prefixes.count, 1u);
  EXPECT_EQ(*last.prefixes.begin(), "");
  for (std::string token : {"x", "size:", "type:image", "*", "a,b", ""}) {
    ParsedQuery query;
    FilterInput input{token, token, query, CLOCK};
    EXPECT_TRUE(last.parse(input)) << token;
  }
}

}  // namespace
}  // namespace vorlisk
