// The query language: a typed query text becomes a ParsedQuery, a plain record of
// name terms, wildcard patterns, OR groups, path terms, exclusions, extensions
// and size, time and type bounds. The parser never fails: every token either
// fills a field or is ignored. The size, age and date literals of the language
// are parsed here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "platform/clock.h"

namespace vorlisk {

inline constexpr uint8_t KIND_FILES = 0;
inline constexpr uint8_t KIND_DIRS = 1;
inline constexpr uint8_t KIND_ANY = 2;

// A new filter is a field here, whose default value means "no such filter"
// (is_empty_query compares with the default, so it counts there by itself),
// and a row of the filter table (query_filters.cpp): the parser, the
// evaluation and the tests' reference evaluation and generated queries read
// the row, and the evaluation decides the filter by the row's plain test until
// it is given a tuned one. Its cases go into the evaluation tests' table
// (tests/query/query_eval_test.cpp); the ordering (hit_order.cpp) changes only
// when the filter decides how hits are sorted.
struct ParsedQuery {
  std::optional<uint64_t> size_gt;    // keep size values strictly greater
  std::optional<uint64_t> size_lt;    // keep size values strictly smaller
  std::optional<int64_t> mtime_min;   // ms since 1970, inclusive
  std::optional<int64_t> mtime_max;   // ms since 1970, exclusive
  std::vector<std::string> terms;       // substrings of the lower-cased name
  std::vector<std::string> wildcards;   // whole-name patterns ('*', '?')
  std::vector<std::string> path_terms;  // substrings of the lower-cased full path
  std::vector<std::string> excluded;    // must not occur in the lower-cased full path
  std::vector<std::string> extensions;  // without leading dots
  std::vector<std::vector<std::string>> any_of;  // groups of at least two alternatives
  bool include_system = false;  // set by the caller, never by the parser
  bool use_alloc = false;       // set by the caller, never by the parser
  uint8_t kind = KIND_ANY;      // KIND_FILES, KIND_DIRS or KIND_ANY

  bool operator==(const ParsedQuery&) const = default;
};

// Parses a query text (any bytes, any length). Every string of the result is
// lower case (full Unicode mapping) and non-empty; lists keep the token order.
// `clock`'s wall time is read once for each time filter with an age; without
// a clock, the real one.
ParsedQuery parse_query(std::string_view text, const Clock& clock);
ParsedQuery parse_query(std::string_view text);

// Whether the query selects nothing by itself: equal to the default query once
// include_system and use_alloc (the caller's switches) are left aside, so every
// field counts, a new filter too.
bool is_empty_query(const ParsedQuery& query);

// "1.5kb" -> 1536 (units tb/gb/mb/kb/b, lower case). Negative and NaN give 0, values
// of 2^64 and above the largest count; malformed text gives nothing.
std::optional<uint64_t> parse_size_literal(std::string_view text);
// "7d", "2weeks", "3mo", "1y" -> milliseconds (a month 30 days, a year 365);
// saturates at the largest signed value. No sign, fraction or other unit.
std::optional<int64_t> parse_age_literal(std::string_view text);
// "2024-06-01" -> milliseconds of its midnight UTC; days past a month's end count
// on into the next month. Saturates instead of wrapping for huge years.
std::optional<int64_t> parse_date_literal(std::string_view text);
// Days since 1970-01-01 of a proleptic Gregorian date; year >= 1, month 1..12 and
// day 1..31 (a day past the month's end counts on). Saturates for huge years.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace vorlisk
