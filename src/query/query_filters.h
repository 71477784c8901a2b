// The filters of the query language, each described once, as one row of a
// table: its name (the ParsedQuery field it fills, or the stem of its two),
// the token prefixes it claims, how it parses a token into the query, whether
// a query holds it, what it tests (the lower-cased name, the record or the
// lower-cased full path) with the plain meaning of that test, and token
// samples for generated queries. The parser tries the rows in their order;
// the evaluation takes its flags from them and runs the plain test of every
// filter it has no tuned test for; the tests' reference evaluation applies the
// plain test of every row.
//
// A row cannot leave out a part: every part has a type without a default
// value, whose constructor refuses an empty value at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "query/query_parser.h"

namespace vorlisk {

struct VolumeIndex;

// The checks of a row run at compile time: as immediate functions, or, with a
// clang before 15 (which crashes on immediate functions in the table's
// initializers), as constexpr ones that the table's own constexpr evaluates.
#if defined(__clang__) && __clang_major__ < 15
#define VORLISK_ROW_CHECK constexpr
#else
#define VORLISK_ROW_CHECK consteval
#endif

// Called only where a filter row is built at compile time with a part left
// empty: a call of a function that is not constexpr stops the compilation
// there. Never defined.
void a_filter_row_leaves_out_a_part();

// What the parse of one token sees. `value` is the token after the row's
// prefix; `token` is the whole lower-cased token, which a row that takes it
// may move from.
struct FilterInput {
  std::string_view value;
  std::string& token;
  ParsedQuery& query;
  const Clock& clock;
};

// Fills the query from a token that starts with one of the row's prefixes and
// answers whether the row takes it (a taken token may still be ignored, as
// "size:" alone is). The last row takes every token.
using ParseFilterFn = bool (*)(FilterInput& input);
// Whether the query holds the filter (its field differs from the default).
using HoldsFilterFn = bool (*)(const ParsedQuery& query);
using NameTestFn = bool (*)(const ParsedQuery& query, std::string_view lower_name);
using RecordTestFn = bool (*)(const ParsedQuery& query, const VolumeIndex& volume, uint32_t record);
using PathTestFn = bool (*)(const ParsedQuery& query, std::string_view lower_path);

// A part of a row that must be given and must not be empty (a null function,
// an empty name).
template <class T>
struct Required {
  T value;

  template <class U>
  VORLISK_ROW_CHECK Required(U&& given) : value(static_cast<U&&>(given)) {  // NOLINT: implicit on purpose
    if constexpr (requires { value.empty(); }) {
      if (value.empty()) a_filter_row_leaves_out_a_part();
    } else {
      if (value == nullptr) a_filter_row_leaves_out_a_part();
    }
  }
  constexpr operator T() const { return value; }  // NOLINT: reads as the part itself
};

// A short list of texts that a row must give at least one of.
template <size_t N>
struct FilterTexts {
  std::array<std::string_view, N> texts{};
  size_t count = 0;

  VORLISK_ROW_CHECK FilterTexts(std::initializer_list<std::string_view> list) {  // NOLINT: written as a list
    if (list.size() == 0 || list.size() > N) a_filter_row_leaves_out_a_part();
    for (std::string_view text : list) texts[count++] = text;
  }
  constexpr const std::string_view* begin() const { return texts.data(); }
  constexpr const std::string_view* end() const { return texts.data() + count; }
};

// What a filter tests, and its plain meaning: one of the three, built by
// tests_name, tests_record or tests_path.
enum class FilterSubject : uint8_t { Name, Record, Path };

struct FilterTest {
  FilterSubject subject;
  NameTestFn on_name = nullptr;
  RecordTestFn on_record = nullptr;
  PathTestFn on_path = nullptr;

 private:
  VORLISK_ROW_CHECK explicit FilterTest(FilterSubject s) : subject(s) {}
  friend VORLISK_ROW_CHECK FilterTest tests_name(NameTestFn test);
  friend VORLISK_ROW_CHECK FilterTest tests_record(RecordTestFn test);
  friend VORLISK_ROW_CHECK FilterTest tests_path(PathTestFn test);
};

VORLISK_ROW_CHECK FilterTest tests_name(NameTestFn test) {
  if (!test) a_filter_row_leaves_out_a_part();
  FilterTest t(FilterSubject::Name);
  t.on_name = test;
  return t;
}
VORLISK_ROW_CHECK FilterTest tests_record(RecordTestFn test) {
  if (!test) a_filter_row_leaves_out_a_part();
  FilterTest t(FilterSubject::Record);
  t.on_record = test;
  return t;
}
VORLISK_ROW_CHECK FilterTest tests_path(PathTestFn test) {
  if (!test) a_filter_row_leaves_out_a_part();
  FilterTest t(FilterSubject::Path);
  t.on_path = test;
  return t;
}

struct QueryFilter {
  // The ParsedQuery field the filter fills, for messages and for the
  // evaluation's list of the filters it has tuned tests for.
  Required<std::string_view> name;
  // The prefixes a token must start with for this row to try it, tried in
  // order; "" lets the row try every token.
  FilterTexts<2> prefixes;
  Required<ParseFilterFn> parse;
  Required<HoldsFilterFn> holds;
  FilterTest test;
  // Tokens that generated queries use, each '@' standing for a name piece and
  // each '#' for a decimal number.
  FilterTexts<8> samples;
};

// The rows, in the order the parser tries them.
std::span<const QueryFilter> query_filters();

}  // namespace vorlisk
