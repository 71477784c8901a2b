// A count and its noun: singular for exactly one, in every line that counts.
#include "text/count_text.h"

#include <gtest/gtest.h>

namespace vorlisk {
namespace {

TEST(CountText, SingularForOneOnly) {
  const struct {
    uint64_t n;
    const char* one;
    const char* many;
    const char* expected;
  } cases[] = {
      {0, "file", nullptr, "0 files"},
      {1, "file", nullptr, "1 file"},
      {2, "file", nullptr, "2 files"},
      {1, "directory", "directories", "1 directory"},
      {44, "directory", "directories", "44 directories"},
      {1, "entry", "entries", "1 entry"},
      {18446744073709551615u, "change", nullptr, "18446744073709551615 changes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.many ? counted(c.n, c.one, c.many) : counted(c.n, c.one), c.expected);
  }
}

}  // namespace
}  // namespace vorlisk
