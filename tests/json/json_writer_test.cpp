// The compact field writers, number and string forms, and the pretty settings
// form, byte for byte; escaping is also read back with an independent JSON reader.
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorlisk {
namespace {

// Runs `fill` on a writer over a fresh string, closes the object and hands back the finished text,
// so a case lists just its fields. The closing call has to come before the return, or the text
// would lack its final brace.
template <class Fn>
std::string object(Fn&& fill) {
  std::string out;
  JsonObjectWriter obj(out);
  fill(obj);
  end_json_object(obj);
  return out;
}

TEST(JsonObject, CommaRuleAndEveryFieldWriter) {
  EXPECT_EQ(object([](auto&) {}), "{}");
  EXPECT_EQ(object([](auto& o) { write_u64_field(o, "total", 0); }), "{\"total\":0}");
  EXPECT_EQ(object([](auto& o) {
              write_u64_field(o, "a", 1);
              write_bool_field(o, "b", true);
            }),
            "{\"a\":1,\"b\":true}");

  // Backslashes double twice here: the value \\server\share has two and one, its JSON form has
  // four and two, and the C++ literal that expects it spells eight and four.
  const std::vector<std::string> excludes = {"C:\\Temp", "D:\\"};
  const std::vector<std::string> none;
  const std::optional<std::string> unc = "\\\\server\\share";
  const std::string all = object([&](auto& o) {
    // The largest 64-bit value has to come out digit for digit; passing it through a double would
    // round it to 18446744073709551616.
    write_u64_field(o, "u64", 18446744073709551615ull);
    write_u32_field(o, "u32", 4294967295u);
    write_i64_field(o, "i64", -7);
    write_f64_field(o, "f", 1.5);
    write_bool_field(o, "no", false);
    write_string_field(o, "s", "x");
    // An absent optional keeps its key and writes null, while a present 0 stays 0, so a reader can
    // tell the two apart.
    write_opt_u64_field(o, "ou", std::nullopt);
    write_opt_u64_field(o, "ou2", 0);
    write_opt_string_field(o, "unc", std::nullopt);
    write_opt_string_field(o, "unc2", unc);
    write_string_list_field(o, "ex", excludes);
    write_string_list_field(o, "none", none);
    // These three writers take no key argument; the names elapsed_ms, mtime_ms and method come
    // from the writers themselves.
    write_elapsed_ms_field(o, 42);
    write_mtime_ms_field(o, std::numeric_limits<int64_t>::min());
    write_method_field(o, "MFT");
  });
  EXPECT_EQ(all,
            "{\"u64\":18446744073709551615,\"u32\":4294967295,\"i64\":-7,\"f\":1.5,\"no\":false,"
            "\"s\":\"x\",\"ou\":null,\"ou2\":0,\"unc\":null,\"unc2\":\"\\\\\\\\server\\\\share\","
            "\"ex\":[\"C:\\\\Temp\",\"D:\\\\\"],\"none\":[],"
            "\"elapsed_ms\":42,\"mtime_ms\":-9223372036854775808,\"method\":\"MFT\"}");
  EXPECT_TRUE(nlohmann::json::accept(all));
}

TEST(JsonObject, EmptyStateWritesNothingAtTheEnd) {
  std::string out;
  // An object begun this way still goes through the usual closing call, and the two together must
  // leave one pair of braces, not "{}}".
  JsonObjectWriter obj = JsonObjectWriter::empty(out);
  end_json_object(obj);
  EXPECT_EQ(out, "{}");
}

TEST(JsonObject, NestedValuesThroughFieldKeyAndArrays) {
  std::string out;
  JsonObjectWriter obj(out);
  write_u32_field(obj, "vol", 1);
  // The key is written first, then the value goes straight into the returned buffer. Nested
  // writers append to the same text, so each one must be ended before its parent goes on.
  std::string& buf = write_field_key(obj, "rows");
  JsonArrayWriter rows(buf);
  for (int i = 0; i < 2; ++i) {
    // `next()` gives the place for one more element and sees to the comma between elements, so the
    // loop needs no first-row case.
    JsonObjectWriter row(rows.next());
    write_u64_field(row, "size", static_cast<uint64_t>(i));
    end_json_object(row);
  }
  rows.end();
  write_field_key(obj, "empty");
  JsonArrayWriter(out).end();
  end_json_object(obj);
  EXPECT_EQ(out, "{\"vol\":1,\"rows\":[{\"size\":0},{\"size\":1}],\"empty\":[]}");
}

TEST(JsonIntegers, LargestAndSmallestValues) {
  std::string out;
  JsonObjectWriter obj(out);
  // All 128 bits set is 2^128 - 1, the longest number this field can hold at 39 digits.
  write_elapsed_ms_field(obj, ~static_cast<unsigned __int128>(0));
  end_json_object(obj);
  EXPECT_EQ(out, "{\"elapsed_ms\":340282366920938463463374607431768211455}");

  out.clear();
  append_u128(out, 0);
  out.push_back(' ');
  // The cast comes before the addition; in 64 bits UINT64_MAX + 1 would wrap to 0 instead of
  // giving the first value that needs a 65th bit.
  append_u128(out, static_cast<unsigned __int128>(UINT64_MAX) + 1);
  out.push_back(' ');
  append_i64(out, 0);
  out.push_back(' ');
  append_i64(out, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(out, "0 18446744073709551616 0 9223372036854775807");
}

TEST(JsonDoubles, Layout) {
  struct Case {
    double value;
    const char* expected;
  };
  // The rows pin where the layout changes: 1e15 is still plain and 1e16 takes an exponent, 0.00001
  // is plain and 0.000001 becomes 1e-6. Whole numbers keep ".0", positive exponents carry a plus
  // sign, and values JSON cannot express become null.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.0, "2.0"},
      {-2.0, "-2.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {12.375, "12.375"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.2345e20, "1.2345e+20"},
      {0.00001, "0.00001"},
      {0.00001234, "0.00001234"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f64(out, c.value);
    EXPECT_EQ(out, c.expected) << "value " << c.expected;
    // Non-finite values were written as null, which does not convert back to a double. Since -0.0
    // equals 0.0, the sign of zero is checked by the text comparison alone.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(nlohmann::json::parse(out).get<double>(), c.value) << "reads back: " << out;
    }
  }
  EXPECT_EQ(object([](auto& o) { write_f64_field(o, "elapsed_ms", std::nan("")); }),
            "{\"elapsed_ms\":null}");
}

TEST(JsonStrings, EscapesExactlyTheSpecifiedBytes) {
  struct Case {
    std::string input;
    const char* expected;
  };
  // Control bytes without a short escape use lowercase hex, while DEL, the slash and UTF-8
  // sequences pass through unchanged. The NUL row needs its explicit length, or the string would
  // be empty.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"C:\\Temp\\a.txt", "\"C:\\\\Temp\\\\a.txt\""},
      {"tab\tnl\n\x01", "\"tab\\tnl\\n\\u0001\""},
      {"\b\f\r\x1F\x7F/", "\"\\b\\f\\r\\u001f\x7F/\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC", "\"R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.input), c.expected) << "input size " << c.input.size();
  }
  // Every ASCII byte reads back unchanged through an independent reader.
  std::string ascii;
  // Stops at 0x7F because a lone byte from 0x80 up is not valid UTF-8 and the independent parser
  // would refuse it.
  for (int b = 0; b < 0x80; ++b) ascii.push_back(static_cast<char>(b));
  EXPECT_EQ(nlohmann::json::parse(json_string(ascii)).get<std::string>(), ascii);
  // Keys follow the same rule.
  EXPECT_EQ(object([](auto& o) { write_u64_field(o, "a\"\\", 1); }), "{\"a\\\"\\\\\":1}");
}

TEST(JsonPretty, SettingsDocument) {
  const std::vector<std::string> excludes = {"C:\\Temp", "D:\\Cache"};
  const std::vector<std::string> none;
  std::string out;
  PrettyJsonWriter doc(out);
  // A filled list puts each element on its own line, indented by four blanks, but an empty one
  // stays on the key's line as [].
  write_pretty_string_list_field(doc, "excludes", excludes);
  write_pretty_string_list_field(doc, "keeper_priority", none);
  write_pretty_string_field(doc, "keeper_tiebreak", "");
  end_pretty_object(doc);
  EXPECT_EQ(out,
            "{\n"
            "  \"excludes\": [\n"
            "    \"C:\\\\Temp\",\n"
            "    \"D:\\\\Cache\"\n"
            "  ],\n"
            "  \"keeper_priority\": [],\n"
            "  \"keeper_tiebreak\": \"\"\n"
            "}");
}

TEST(JsonPretty, ListLastAndStringFirst) {
  const std::vector<std::string> one = {"a\tb"};
  std::string out;
  PrettyJsonWriter doc(out);
  write_pretty_string_field(doc, "keeper_tiebreak", "newest");
  // With the list last, its closing bracket must be followed by the object's brace without a
  // comma.
  write_pretty_string_list_field(doc, "excludes", one);
  end_pretty_object(doc);
  EXPECT_EQ(out, "{\n  \"keeper_tiebreak\": \"newest\",\n  \"excludes\": [\n    \"a\\tb\"\n  ]\n}");

  // A document without fields closes up to "{}", with no line break between the braces.
  std::string empty;
  PrettyJsonWriter nothing(empty);
  end_pretty_object(nothing);
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace vorlisk
