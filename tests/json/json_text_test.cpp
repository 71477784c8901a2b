// One JSON text read whole: the value alone with white space around it, and no
// NUL byte anywhere (the reader would stop at one and take what came before for
// the whole text).
#include "json/json_text.h"

#include <gtest/gtest.h>

#include "json/arg_reader.h"

namespace vorlisk {
namespace {

TEST(JsonText, OnlyWhiteSpaceMayFollowTheValue) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"an object", R"({"a":1})", true},
      {"white space around", " \t\r\n[1, 2]\n ", true},
      {"a string holding an escaped NUL", R"("a\u0000b")", true},
      {"NUL after the value", std::string("{\"a\":1}\0", 8), false},
      {"NUL, then more text", std::string("{\"a\":1}\0junk", 12), false},
      {"NUL after white space", std::string("[1] \0", 5), false},
      {"NUL inside a string", std::string("\"a\0b\"", 5), false},
      {"text after the value", R"({"a":1} x)", false},
      {"a second value", "[1][2]", false},
      {"nothing", "", false},
      {"a lone NUL", std::string("\0", 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!parse_json_text(c.text).is_discarded(), c.accepted) << c.name;
    EXPECT_EQ(CommandArgs::parse(c.text).ok(), c.accepted) << c.name << " (command arguments)";
  }
}

TEST(JsonText, TheCallbackSeesTheWholeText) {
  int keys = 0;
  nlohmann::json value = parse_json_text(R"({"a":{"b":1},"c":2})", [&keys](int, nlohmann::json::parse_event_t e,
                                                                          nlohmann::json&) {
    if (e == nlohmann::json::parse_event_t::key) ++keys;
    return true;
  });
  ASSERT_FALSE(value.is_discarded());
  EXPECT_EQ(keys, 3);
  EXPECT_EQ(value["a"]["b"], 1);
}

}  // namespace
}  // namespace vorlisk
