// The size text: unit steps of 1024 capped at TB, one decimal of the exact value
// with ties to the even digit.
#include "text/size_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorlisk {
namespace {

TEST(FormatHumanSize, Table) {
  struct Case {
    uint64_t bytes;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, "0.0 B"},
      {1, "1.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},   // 1.25: the tie goes to the even digit
      {1536, "1.5 KB"},
      {2816, "2.8 KB"},   // 2.75: to the even digit, upwards this time
      {1126, "1.1 KB"},   // 1.099609375
      {1048575, "1024.0 KB"},  // the quotient stays below 1024; only the printing rounds up
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776ull, "1.0 TB"},
      {1ull << 50, "1024.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_human_size(c.bytes), c.expected) << c.bytes << " bytes";
  }
}

}  // namespace
}  // namespace vorlisk
