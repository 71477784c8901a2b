// Designated initializers name only the fields a case sets; GCC 12 warns on the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "query/query_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <ostream>
#include <string>

#include "support/fake_clock.h"

namespace vorlisk {

// Failure messages show the whole record.
void PrintTo(const ParsedQuery& q, std::ostream* os) {
  // The test is on the optional, not on its value, so a bound of 0 still prints and stays distinct
  // from an unset one.
  auto opt = [&](const char* name, const auto& v) {
    if (v) *os << name << "=" << *v << " ";
  };
  // Quotes around each entry show where it starts and ends, which matters for terms holding
  // control bytes or broken UTF-8. An empty list prints nothing.
  auto list = [&](const char* name, const std::vector<std::string>& v) {
    if (v.empty()) return;
    *os << name << "=[";
    for (const auto& s : v) *os << "'" << s << "'";
    *os << "] ";
  };
  opt("size_gt", q.size_gt);
  opt("size_lt", q.size_lt);
  opt("mtime_min", q.mtime_min);
  opt("mtime_max", q.mtime_max);
  list("terms", q.terms);
  list("wildcards", q.wildcards);
  list("path_terms", q.path_terms);
  list("excluded", q.excluded);
  list("extensions", q.extensions);
  // Each group prints as its own list, so one group of two alternatives looks different from two
  // groups of one.
  for (const auto& g : q.any_of) list("any_of", g);
  *os << "kind=" << int(q.kind);
}

namespace {

// Milliseconds since the epoch. Age filters count back from here: 7d is 7 * 86'400'000 =
// 604'800'000 ms, so it expects NOW - 604'800'000.
constexpr int64_t NOW = 1'750'000'000'000;
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// One clock serves all table cases. The test that counts readings makes its own, since readings
// taken here would add to its count.
const Clock& fixed_clock() {
  static const testing::FakeClock clock{NOW};
  return clock;
}

// A case lists only the fields it expects to be set. The whole record is compared, so a filter
// that also fills another field fails the case.
struct QueryCase {
  const char* text;
  ParsedQuery expected;
};

// Repeated filters differ by kind. A later size replaces an earlier one, and an unreadable one
// clears it: size:>1gb size:>abc leaves no bound. An unreadable modified: leaves the earlier bound
// in place.
TEST(ParseQuery, TableOfExamples) {
  // For an age, < means younger and sets mtime_min; for a date, < means before and sets mtime_max.
  // A bare date sets both, one day (86'400'000 ms) apart. A day past the month's end rolls over,
  // so 2025-02-30 is the day of 2025-03-02. Commas make an any_of group only if two or more parts
  // remain: "foo," is a plain term and ",a*," a plain wildcard. After "!" the rest is taken as it
  // stands, with neither prefix nor comma read.
  const QueryCase cases[] = {
      {"", {}},
      {" \t\r\n \xC2\xA0\xE3\x80\x80\xE2\x80\xAF ", {}},
      {"Annual  REPORT", {.terms = {"annual", "report"}}},
      {"*.PDF", {.wildcards = {"*.pdf"}}},
      {"EXT:.PDF,.Docx", {.extensions = {"pdf", "docx"}}},
      {"ext:..tar.gz,,", {.extensions = {"tar.gz"}}},
      {"ext:", {}},
      {"ext:,.,", {}},
      {"path:D:\\Photos\\2024", {.path_terms = {"d:\\photos\\2024"}}},
      {"!tmp not:cache", {.excluded = {"tmp", "cache"}}},
      {"!*.tmp", {.excluded = {"*.tmp"}}},
      {"!!x", {.excluded = {"!x"}}},
      {"! not: path:", {}},
      {"size:>1gb", {.size_gt = 1'073'741'824}},
      {"size:<1.5KB", {.size_lt = 1'536}},
      {"size:>10", {.size_gt = 10}},
      {"size:>-1gb", {.size_gt = 0}},
      {"size:>1gb size:>abc", {}},
      {"size:>=1gb", {}},
      {"size:>1k", {}},
      {"size:>", {}},
      {"size:=1gb size:1gb size:", {}},
      {"size:>1gb size:>2gb", {.size_gt = 2'147'483'648}},
      {"size:>1 gb", {.size_gt = 1, .terms = {"gb"}}},
      {"size:>1.5e3", {.size_gt = 1'500}},
      {"size:>inf", {.size_gt = U64_MAX}},
      {"size:>nan", {.size_gt = 0}},
      {"size:<10mb size:>1kb", {.size_gt = 1'024, .size_lt = 10'485'760}},
      {"modified:<7d", {.mtime_min = NOW - 604'800'000}},
      {"mtime:>2W", {.mtime_max = NOW - 1'209'600'000}},
      {"modified:3m", {.mtime_min = NOW - 7'776'000'000}},
      {"modified:=3mo", {.mtime_min = NOW - 7'776'000'000}},
      {"modified:>2024-06-01", {.mtime_min = 1'717'200'000'000}},
      {"modified:<2024-06-01", {.mtime_max = 1'717'200'000'000}},
      {"modified:2024-06-01", {.mtime_min = 1'717'200'000'000, .mtime_max = 1'717'286'400'000}},
      {"modified:2025-02-30", {.mtime_min = 1'740'873'600'000, .mtime_max = 1'740'960'000'000}},
      {"modified:<7d modified:2024-13-01", {.mtime_min = NOW - 604'800'000}},
      {"modified:>2024-06-01 modified:<2024-07-01",
       {.mtime_min = 1'717'200'000'000, .mtime_max = 1'719'792'000'000}},
      {"modified:<2024-06-01 modified:>7d", {.mtime_max = NOW - 604'800'000}},
      {"modified:1.5d modified:-3d modified:7 modified:0-01-01 modified:", {}},
      {"modified:>=2024-06-01 modified:<=7d", {}},
      {"type:dir", {.kind = KIND_DIRS}},
      {"type:folder", {.kind = KIND_DIRS}},
      {"type:file", {.kind = KIND_FILES}},
      {"type:file type:dir", {.kind = KIND_DIRS}},
      {"type:image", {.terms = {"type:image"}}},
      {"\xCE\xA3\xCE\x91\xCE\xA3", {.terms = {"\xCF\x83\xCE\xB1\xCF\x82"}}},  // ΣΑΣ -> σας
      {"jpg,png", {.any_of = {{"jpg", "png"}}}},
      {"*.jpg,*.png report", {.terms = {"report"}, .any_of = {{"*.jpg", "*.png"}}}},
      {"foo,", {.terms = {"foo"}}},
      {",a*,", {.wildcards = {"a*"}}},
      {",,,", {}},
      {"!ext:pdf", {.excluded = {"ext:pdf"}}},
      {"!a,b", {.excluded = {"a,b"}}},
      {"foo foo", {.terms = {"foo", "foo"}}},
      {"\"a b\\", {.terms = {"\"a", "b\\"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_query(c.text, fixed_clock()), c.expected) << "query '" << c.text << "'";
  }
}

// Three time filters, but a date needs no clock, so only the two ages read it.
TEST(ParseQuery, ReadsTheClockOncePerAgeFilter) {
  testing::FakeClock clock{NOW};
  ParsedQuery q = parse_query("modified:<1d modified:2024-01-01 mtime:>1w", clock);
  EXPECT_EQ(clock.readings(), 2u);
  EXPECT_EQ(q.mtime_min, 1'704'067'200'000);  // the date replaced the first age's bound
  EXPECT_EQ(q.mtime_max, NOW - 604'800'000);
  // The default clock is the system clock.
  int64_t before = real_clock()->wall_now_ms();
  // The parser reads the clock at an unknown moment between the two readings made here, so the
  // bound can only be checked as a range.
  ParsedQuery live = parse_query("modified:<1d");
  // Stops the test before the dereferences below if no bound was set.
  ASSERT_TRUE(live.mtime_min);
  EXPECT_GE(*live.mtime_min, before - MS_PER_DAY);
  EXPECT_LE(*live.mtime_min, real_clock()->wall_now_ms() - MS_PER_DAY);
}

// Hostile or degenerate query texts answer a record, never fail, and overflowing
// literals saturate instead of wrapping.
TEST(ParseQuery, BadInputIsHarmless) {
  // Saturation traced: 9223372036854775807y in milliseconds caps at the int64 maximum, and NOW
  // minus that maximum equals the minimum + NOW + 1. A count that does not fit 64 bits is no age
  // at all and sets nothing. A size below zero becomes 0, one too large becomes U64_MAX. The
  // literal "\xFF\xFE" "abc" is split because a, b and c are hex digits and would otherwise extend
  // the escape.
  const QueryCase cases[] = {
      // Invalid UTF-8 stays in its token unchanged.
      {"\xFF\xFE" "abc \xC3", {.terms = {"\xFF\xFE" "abc", "\xC3"}}},
      {"modified:<99999999999999999999d", {}},              // count leaves 64 bits
      {"modified:<9223372036854775807y", {.mtime_min = std::numeric_limits<int64_t>::min() + NOW + 1}},
      {"modified:<99999999999999-01-01", {.mtime_max = std::numeric_limits<int64_t>::max()}},
      {"modified:99999999999999-12-31", {.mtime_min = std::numeric_limits<int64_t>::max(),
                                         .mtime_max = std::numeric_limits<int64_t>::max()}},
      {"size:>1e400", {.size_gt = U64_MAX}},
      {"size:>1e-400", {.size_gt = 0}},
      {"size:>-1e400", {.size_gt = 0}},
      {"size:>99999999999999999999tb", {.size_gt = U64_MAX}},
      {"size:>18446744073709551615", {.size_gt = U64_MAX}},
      {"size:>+5kb", {.size_gt = 5'120}},
      {"size:>+-5 size:<0x10", {}},
      {"size:>nan(1) size:<1_000 size:<1,5", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_query(c.text, fixed_clock()), c.expected) << "query '" << c.text << "'";
  }
  // The explicit length carries the NUL past the point where a C string would end, which the
  // table's const char* cannot do. NUL is no separator: five bytes give the terms "a\0b" and "c".
  ParsedQuery nul = parse_query(std::string_view("a\0b c", 5), fixed_clock());
  EXPECT_EQ(nul.terms, (std::vector<std::string>{std::string("a\0b", 3), "c"}));

  // The number of terms has no cap up to here, and the space after the last one adds no empty
  // term.
  std::string many;
  for (int i = 0; i < 20'000; ++i) many += "t" + std::to_string(i) + " ";
  EXPECT_EQ(parse_query(many, fixed_clock()).terms.size(), 20'000u);
  // One token of 4'194'304 bytes must come through uncut.
  std::string huge(4 << 20, 'x');
  EXPECT_EQ(parse_query(huge, fixed_clock()).terms.at(0).size(), huge.size());
  // A megabyte of blanks gives the same empty query as two blanks do.
  EXPECT_TRUE(is_empty_query(parse_query(std::string(1 << 20, ' '), fixed_clock())));
}

// Emptiness is judged on the parsed record, not on the text: each token in the first query is
// dropped, so nothing is left to select by.
TEST(ParseQuery, EmptyQueryTest) {
  EXPECT_TRUE(is_empty_query(parse_query("  size:>abc size:=3 ext: ! ,,, modified:x", fixed_clock())));
  // Each filter alone selects: every field of the query counts.
  for (const char* text : {"type:file", "type:dir", "size:>0", "size:<5", "modified:<2024-01-01", "modified:>7d",
                           "ext:txt", "path:docs", "!temp", "a,b", "*.txt", "x"}) {
    // size:>0 is among these cases: its bound is 0 but present, and presence is what counts.
    EXPECT_FALSE(is_empty_query(parse_query(text, fixed_clock()))) << text;
  }
  // These two flags select no records by themselves, so a query with nothing else set still counts
  // as empty.
  ParsedQuery flags;
  flags.include_system = flags.use_alloc = true;
  EXPECT_TRUE(is_empty_query(flags));
}

TEST(Literals, SizeAgeAndDate) {
  // Units are powers of 1024: 1.5kb is 1.5 * 1024 = 1'536 and 2tb is 2 * 1024^4. Blanks may stand
  // around the number and the unit, but not inside the number. A refused text gives nullopt, which
  // must stay distinct from the valid size 0.
  const std::pair<const char*, std::optional<uint64_t>> sizes[] = {
      {"1.5kb", 1'536}, {"0.5b", 0},   {"1e3", 1'000},       {" 1 kb ", 1'024}, {"2tb", 2'199'023'255'552},
      {"1mb", 1'048'576}, {"7", 7},    {".5kb", 512},        {"1.", 1},         {"INF", U64_MAX},
      {"infinity", U64_MAX}, {"-0", 0}, {"1kib", std::nullopt}, {"1g", std::nullopt}, {"kb", std::nullopt},
      {"", std::nullopt}, {"1e", std::nullopt}, {"0x1p3", std::nullopt}, {"1 2", std::nullopt},
  };
  for (const auto& [text, bytes] : sizes) EXPECT_EQ(parse_size_literal(text), bytes) << "size '" << text << "'";

  // An age is plain digits directly followed by a unit, with months fixed at 30 days and years at
  // 365. 3D is refused here although a query's 2W is accepted, so this function takes lower-case
  // units only.
  const std::pair<const char*, std::optional<int64_t>> ages[] = {
      {"1d", MS_PER_DAY},          {"2days", 2 * MS_PER_DAY},   {"1wk", 7 * MS_PER_DAY},
      {"2weeks", 14 * MS_PER_DAY}, {"1month", 30 * MS_PER_DAY}, {"1yr", 365 * MS_PER_DAY},
      {"007years", 7 * 365 * MS_PER_DAY}, {"0d", 0},           {"7", std::nullopt},
      {"7h", std::nullopt},        {"7min", std::nullopt},      {"1.5d", std::nullopt},
      {"+3d", std::nullopt},       {"-3d", std::nullopt},       {"d", std::nullopt},
      {"3 d", std::nullopt},       {"3D", std::nullopt},
  };
  for (const auto& [text, ms] : ages) EXPECT_EQ(parse_age_literal(text), ms) << "age '" << text << "'";

  // Days 1 to 31 pass in every month and roll over: 2024-02-30 gives the day of 2024-03-01. Month
  // 13 or 0, day 32 or 0 and year 0 are refused. One plus sign before a number is allowed.
  const std::pair<const char*, std::optional<int64_t>> dates[] = {
      {"2024-6-1", 19'875 * MS_PER_DAY},       {"+2024-+06-01", 19'875 * MS_PER_DAY},
      {"1970-01-01", 0},                       {"0001-01-01", -719'162 * MS_PER_DAY},
      {"2024-02-30", 1'709'251'200'000},       {"2025-04-31", 1'746'057'600'000},
      {"2024-06-01-", std::nullopt},           {"2024-06", std::nullopt},
      {"2024--06-01", std::nullopt},           {"0-01-01", std::nullopt},
      {"2024-00-01", std::nullopt},            {"2024-01-32", std::nullopt},
      {"2024-01-00", std::nullopt},            {"2024-01-1x", std::nullopt},
      {"-2024-01-01", std::nullopt},           {"2024-+-1-01", std::nullopt},
  };
  for (const auto& [text, ms] : dates) EXPECT_EQ(parse_date_literal(text), ms) << "date '" << text << "'";
}

// The standard library's own calendar is an independent implementation.
TEST(Literals, DaysFromCivilAgreesWithTheStandardCalendar) {
  using namespace std::chrono;
  // Steps of 7 from year 1 land on 400, a leap century, and on 1800, which is none, so both
  // century rules are compared.
  for (int y = 1; y <= 2500; y += 7) {
    for (unsigned m = 1; m <= 12; ++m) {
      // Day 28 is the latest that exists in every month, so the standard date is a real one
      // throughout.
      for (unsigned d : {1u, 15u, 28u}) {
        sys_days days{year{y} / month{m} / day{d}};
        // ASSERT stops at the first mismatch; a wrong formula would otherwise report thousands.
        ASSERT_EQ(days_from_civil(y, m, d), days.time_since_epoch().count()) << y << "-" << m << "-" << d;
      }
    }
  }
  EXPECT_EQ(days_from_civil(2024, 6, 1), 19'875);
  EXPECT_EQ(days_from_civil(1, 1, 1), -719'162);
  // The day count for such a year does not fit 64 bits. A wrapped result could come out small or
  // negative, so the check asks only for a huge positive one.
  EXPECT_GT(days_from_civil(std::numeric_limits<int64_t>::max(), 12, 31), std::numeric_limits<int64_t>::max() / 2);
}

}  // namespace
}  // namespace vorlisk
