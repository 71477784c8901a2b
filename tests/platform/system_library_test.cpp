// A library opened by its soname on first use: its functions are answered and
// work, and a missing library or function gets its own error text.
#include "platform/system_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorlisk {
namespace {

TEST(SystemLibrary, AnswersAFunctionThatWorks) {
  Result<decltype(std::strlen)*> length = system_library_function<decltype(std::strlen)>("libc.so.6", "strlen");
  ASSERT_TRUE(length.ok()) << length.error();
  EXPECT_EQ((*length)("three"), 5u);
  // Asked again, the same function.
  Result<void*> again = system_library_symbol("libc.so.6", "strlen");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, reinterpret_cast<void*>(*length));
}

TEST(SystemLibrary, NamesWhatIsMissing) {
  struct Case {
    const char* soname;
    const char* symbol;
    std::string error_start;
  };
  const Case cases[] = {
      {"libvorlisk-no-such-library.so.9", "anything", "cannot load libvorlisk-no-such-library.so.9"},
      {"libc.so.6", "vorlisk_no_such_function", "libc.so.6 has no function vorlisk_no_such_function"},
  };
  for (const Case& c : cases) {
    Result<void*> found = system_library_symbol(c.soname, c.symbol);
    ASSERT_FALSE(found.ok()) << c.soname << " " << c.symbol;
    EXPECT_EQ(found.error().rfind(c.error_start, 0), 0u) << found.error();
  }
}

}  // namespace
}  // namespace vorlisk
