#include "query/substring_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlisk {
namespace {

// occurs_within against a search of the window alone, for needles of every
// length class of the byte compare (one byte, up to 8 middle bytes, up to 16,
// longer) and near misses, for every window of a
// block where the needle sits at the window's edges, straddles its end or lies
// just past it, and for windows that end near the block's end (where a vector
// compare would read past the block).
TEST(SubstringScan, OccursWithinSeesTheWindowOnly) {
  std::string block;
  for (int k = 0; k < 90; ++k) block.push_back(static_cast<char>('a' + k % 7));
  block.replace(40, 6, "needle");
  block.replace(84, 6, "needle");
  // Near misses of "node_modules": first and last byte agree, one in the middle does not.
  block.replace(3, 12, "node_modulXs");
  block.replace(16, 12, "nXde_modules");
  block.replace(50, 12, "node_modules");
  for (const std::string needle : {"needle", "ne", "e", "", "needles", "dle", "abcdefga", "ga", "node_modules_",
                                   "node_modules", "de_modules", "odule", "a_long_needle_that_fills_two_words"}) {
    for (size_t begin = 0; begin <= block.size(); ++begin) {
      for (size_t end = begin; end <= block.size(); ++end) {
        const std::string_view window = std::string_view(block).substr(begin, end - begin);
        ASSERT_EQ(occurs_within(block, begin, end, needle), window.find(needle) != std::string_view::npos)
            << "needle '" << needle << "' window [" << begin << ", " << end << ")";
      }
    }
  }
}

TEST(SubstringScan, OwnerOfPositionIsTheLastStartAtOrBefore) {
  const std::vector<uint32_t> offsets = {0, 3, 3, 7, 20, 21, 40};
  struct Case {
    uint32_t from;
    size_t pos;
    uint32_t owner;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{0, 2, 0}, Case{0, 3, 2}, Case{0, 6, 2}, Case{0, 7, 3}, Case{0, 20, 4},
                        Case{0, 39, 5}, Case{0, 1000, 6}, Case{3, 8, 3}, Case{4, 5, 4}, Case{5, 39, 5}}) {
    EXPECT_EQ(owner_of_position(offsets, c.from, static_cast<uint32_t>(offsets.size()), c.pos), c.owner)
        << "from " << c.from << " pos " << c.pos;
  }
}

// The one-pass scan for several texts against one scan per text: a name block
// whose names hold the texts alone, together, overlapping, at the names' ends
// and the block's end (where the vector compare stops), with near misses, and
// every range of records.
TEST(SubstringScan, ScanForSeveralTextsFindsWhatOneScanPerTextFinds) {
  const std::vector<std::string> names = {
      "readme", "node_modules", "readme_node_modules", "x", "", "readm", "node_modulXs", "nodenode_modules",
      "readmereadme", "a_long_name_without_either_text_in_it_at_all", "eadme", "rreadme", "ereadm", "node_modules.readme",
      "readme"};
  std::string block;
  std::vector<uint32_t> offsets;
  for (const std::string& name : names) {
    offsets.push_back(static_cast<uint32_t>(block.size()));
    block += name;
    block.push_back('\0');
  }
  const uint32_t count = static_cast<uint32_t>(names.size());
  for (const std::vector<std::string_view>& terms :
       {std::vector<std::string_view>{"readme", "node_modules"}, {"node_modules", "readme", "e"},
        {"odule", "me", "readme_node_modules", "x"}, {"a_long_name_without_either_text_in_it_at_all"}}) {
    ASSERT_TRUE(MultiTermFinder::usable(terms));
    for (uint32_t first = 0; first < count; ++first) {
      for (uint32_t last = first; last <= count; ++last) {
        std::vector<uint32_t> expected(count, 0), got(count, 0);
        for (size_t k = 0; k < terms.size(); ++k) {
          for_each_name_holding(block, offsets, first, last, terms[k], [&](uint32_t i) {
            expected[i] |= 1u << k;
            return true;
          });
        }
        uint32_t previous = 0;
        bool any = false;
        for_each_name_holding_any(block, offsets, first, last, terms, [&](uint32_t i, uint32_t found) {
          EXPECT_TRUE(!any || i > previous) << "owners not ascending at " << i;
          EXPECT_NE(found, 0u);
          any = true;
          previous = i;
          got[i] = found;
          return true;
        });
        ASSERT_EQ(got, expected) << "terms from '" << terms[0] << "', records [" << first << ", " << last << ")";
      }
    }
  }
}

}  // namespace
}  // namespace vorlisk
