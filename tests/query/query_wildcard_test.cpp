// Wildcards over names that hold a literal '*' or '?' (Linux allows both): a '*'
// of the pattern is always a wildcard, and collapsing runs of '*' changes no
// result.
#include <gtest/gtest.h>

#include <algorithm>

#include "query/query_eval.h"
#include "support/index_builder.h"

namespace vorlisk {
namespace {

using testing::file;
using testing::make_index;
using testing::names_of;

// The names mix literal '*' and '?' with a plain one, so a pattern character compared as a literal
// would change the hit list.
TEST(QueryWildcards, NamesHoldingWildcardCharacters) {
  VolumeIndex index = make_index("/srv", {
      file(100, 5, "*star.txt"), file(101, 5, "**.txt"), file(102, 5, "plain.txt"),
      file(103, 5, "?x.txt"), file(104, 5, "ab"),
  });
  using Names = std::vector<std::string>;
  const std::pair<const char*, Names> cases[] = {
      {"*", {"**.txt", "*star.txt", "?x.txt", "ab", "plain.txt"}},
      {"**", {"**.txt", "*star.txt", "?x.txt", "ab", "plain.txt"}},
      {"*.txt", {"**.txt", "*star.txt", "?x.txt", "plain.txt"}},
      {"**.txt", {"**.txt", "*star.txt", "?x.txt", "plain.txt"}},
      {"***.txt", {"**.txt", "*star.txt", "?x.txt", "plain.txt"}},
      {"*s*", {"*star.txt"}},
      {"?star.txt", {"*star.txt"}},
      {"??.txt", {"**.txt", "?x.txt"}},
      {"?x*", {"?x.txt"}},
      {"a*", {"ab"}},
      {"*b", {"ab"}},
      {"*t,ab*", {"**.txt", "*star.txt", "?x.txt", "ab", "plain.txt"}},
  };
  for (const auto& [text, expected] : cases) {
    ParsedQuery q = parse_query(text);
    std::vector<uint32_t> hits;
    run_query_on_volume(index, q, hits);
    Names got = names_of(index, hits);
    // Hits come in the order of the evaluation, so the names are sorted before the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "query '" << text << "'";
  }
}

// Calls the matcher directly, without the query parser. For "*?" on "*" the star has to match
// nothing so that '?' can take the one character; "*a" on "*" fails because no 'a' is left to
// match.
TEST(QueryWildcards, StarIsAWildcardAgainstALiteralStar) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "*star.txt", true},  {"*.txt", "**.txt", true}, {"**.txt", "*star.txt", true},
      {"*?", "*", true},         {"?*", "**", true},        {"*a", "*", false},
      {"a*c", "a*b*c", true},    {"a*c", "a*b*d", false},   {"*.*", "*.*", true},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(wildcard_match(pattern, text), expected) << "'" << pattern << "' on '" << text << "'";
    // The same pattern with every '*' doubled means the same.
    std::string doubled;
    // Wrapping the single character in a string gives both branches a common type. "a*c" becomes
    // "a**c".
    for (const char* c = pattern; *c; ++c) doubled += *c == '*' ? "**" : std::string(1, *c);
    EXPECT_EQ(wildcard_match(doubled, text), expected) << "'" << doubled << "' on '" << text << "'";
  }
}

}  // namespace
}  // namespace vorlisk
