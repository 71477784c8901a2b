/*
 * Checks query evaluation end to end and piece by piece. Query text is parsed into a ParsedQuery,
 * run_query_on_volume appends matching record numbers to a vector, and the tests compare these, or
 * the lower-cased names behind them, with what is expected. Small hand-built indexes pin down
 * single rules, while the path test and the 300,000-file test derive their expectation from a
 * plain loop over the records. Helpers of the evaluator, such as the needle choice and the
 * wildcard matcher, are also called directly. Flag bits set by hand on records need
 * fill_record_flags before the next query.
 */
#include "query/query_eval.h"

#include <gtest/gtest.h>

#include <random>

#include "support/fake_clock.h"
#include "support/index_builder.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::file;
using testing::make_index;
using testing::record_by_frn;

// In milliseconds, like the file times below, so JUNE_1 - 1 falls on the day before.
constexpr int64_t JUNE_1 = 1'717'200'000'000;  // 2024-06-01 00:00 UTC

// Lower-cased names of the hits, in output order (records of equal lower-cased
// names have no defined order between them, so the test compares these).
std::vector<std::string> lower_names(const VolumeIndex& index, const std::vector<uint32_t>& hits) {
  std::vector<std::string> out;
  for (uint32_t i : hits) out.emplace_back(index.lower_name(i));
  return out;
}

// Parses against a clock fixed at 2024-06-11, ten days after JUNE_1, so that relative bounds such
// as 10000d mean the same on every run. The two switches are not part of the query text and are
// set after parsing.
ParsedQuery query_of(std::string_view text, bool include_system = false, bool use_alloc = false) {
  static const testing::FakeClock clock{JUNE_1 + 10 * MS_PER_DAY};
  ParsedQuery q = parse_query(text, clock);
  q.include_system = include_system;
  q.use_alloc = use_alloc;
  return q;
}

// GoogleTest builds a fresh fixture for each TEST_F, so a test may append records to the index
// without disturbing the others.
class QueryEvalTest : public ::testing::Test {
 protected:
  // The numbers after a file's name are its size, its allocated bytes and its modification time.
  // Docs thus holds 4096 + 8192 = 12288 allocated bytes but only 5100 by size, which is how
  // "type:dir size:>8192" shows that folders count allocated bytes. Changing a number here can
  // change several expected lists.
  void SetUp() override {
    index = make_index("C:", {
        dir(10, 5, "Docs"), dir(11, 5, "temp"), dir(12, 5, "Photos"), dir(13, 5, "Empty"),
        file(100, 10, "report 2023.txt", 100, 4096, JUNE_1),
        file(101, 10, "Annual Report.PDF", 5000, 8192, JUNE_1 + 1),
        file(102, 11, "notes.txt", 10, 4096),
        file(103, 12, "NOTES.TXT", 20, 0),
        file(104, 5, ".txt"),
        file(105, 5, "a.jpeg.txt"),
        file(106, 12, "photo.jpeg", 3000, 4096),
        file(107, 5, "caf\xC3\xA9"),
        file(108, 5, "aaaa"),
        file(109, 12, "docs.txt"),
        file(110, 5, "sys.dll"),
        file(111, 5, "hidden.txt"),
        file(112, 5, "old.txt", 0, 0, 0),
        file(113, 5, "gone.txt"),
        file(114, 12, "temp.txt"),
        file(115, 5, "may end.bin", 1, 0, JUNE_1 - 1),  // the last millisecond of 2024-05-31
    });
    // Three ways to be hidden: a system record returns when include_system is set, while an
    // excluded or a deleted one stays out even then.
    record_by_frn(index, 110).system = 1;
    record_by_frn(index, 111).excluded = 1;
    record_by_frn(index, 113).deleted = 1;
    fill_record_flags(index);  // the query's flags column follows bits set by hand
  }

  // Names alone could not reveal a record reported twice, because two different records are called
  // notes.txt. The strict comparison of neighbouring record numbers does, and it also catches
  // output ranges joined in the wrong order.
  std::vector<std::string> run(const ParsedQuery& q) const {
    std::vector<uint32_t> out;
    run_query_on_volume(index, q, out);
    for (size_t k = 1; k < out.size(); ++k) EXPECT_LT(out[k - 1], out[k]) << "ascending, each once";
    return lower_names(index, out);
  }

  VolumeIndex index;
};

using Names = std::vector<std::string>;

TEST_F(QueryEvalTest, FiltersInTheirOrder) {
  struct Case {
    const char* query;
    bool include_system;
    bool use_alloc;
    Names expected;
  };
  // Expected names stand in byte order of their lower-cased form, which is the record order of a
  // freshly built index, so a new case must list them that way. Some less obvious results:
  // "ext:txt" leaves out ".txt", which has nothing before its dot; "!temp ext:txt" drops one
  // notes.txt because exclusions look at the whole path, and that file lies in the temp folder;
  // "old modified:<10000d" is empty because a time of 0 fails any time bound tested here, even
  // "mtime:<1970-01-02".
  const Case cases[] = {
      {"aa", false, false, {"aaaa"}},  // overlapping occurrences: one hit
      {"aa aa", false, false, {"aaaa"}},
      {"report 2023", false, false, {"report 2023.txt"}},
      {"REPORT", false, false, {"annual report.pdf", "report 2023.txt"}},
      {"*.jpeg", false, false, {"photo.jpeg"}},  // a.jpeg.txt holds the needle, fails the pattern
      {"?.*", false, false, {"a.jpeg.txt"}},     // no needle: every live record is a candidate
      {"caf?", false, false, {}},
      {"caf??", false, false, {"caf\xC3\xA9"}},
      {"ext:txt", false, false,
       {"a.jpeg.txt", "docs.txt", "notes.txt", "notes.txt", "old.txt", "report 2023.txt", "temp.txt"}},
      {"ext:pdf,jpeg", false, false, {"annual report.pdf", "photo.jpeg"}},
      {"type:dir size:>8192", false, false, {"docs"}},  // folders by their aggregated bytes
      {"type:dir size:<1", false, true, {"empty"}},     // no entry: 0, use_alloc or not
      {"size:>4000 type:file", false, false, {"annual report.pdf"}},
      {"size:>4000 type:file", false, true, {"annual report.pdf", "notes.txt", "photo.jpeg", "report 2023.txt"}},
      {"modified:>2024-06-01", false, false, {"annual report.pdf", "report 2023.txt"}},
      {"modified:2024-06-01 type:file", false, false, {"annual report.pdf", "report 2023.txt"}},
      // A day ends before the next one's first millisecond (report 2023.txt).
      {"modified:2024-05-31 type:file", false, false, {"may end.bin"}},
      {"mtime:<1970-01-02 ext:txt", false, false, {"a.jpeg.txt", "docs.txt", "notes.txt", "notes.txt", "temp.txt"}},
      {"old", false, false, {"old.txt"}},  // time 0 is kept without a time bound
      {"old modified:<10000d", false, false, {}},
      {"sys", false, false, {}},
      {"sys", true, false, {"sys.dll"}},
      {"hidden", true, false, {}},
      {"!temp ext:txt", false, false, {"a.jpeg.txt", "docs.txt", "notes.txt", "old.txt", "report 2023.txt"}},
      {"path:docs", false, false, {"annual report.pdf", "docs", "docs.txt", "report 2023.txt"}},
      {"path:c:\\photos\\ photo", false, false, {"photo.jpeg"}},
      {"jpeg,caf", false, false, {"a.jpeg.txt", "caf\xC3\xA9", "photo.jpeg"}},
      {"*.pdf,aaa", false, false, {"aaaa", "annual report.pdf"}},
      {"gone", true, false, {}},  // tombstones are never returned
      {"", false, false,
       {".txt", "a.jpeg.txt", "aaaa", "annual report.pdf", "caf\xC3\xA9", "docs", "docs.txt", "empty",
        "may end.bin", "notes.txt", "notes.txt", "old.txt", "photo.jpeg", "photos", "report 2023.txt", "temp", "temp.txt"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(query_of(c.query, c.include_system, c.use_alloc)), c.expected)
        << "query '" << c.query << "' system=" << c.include_system << " alloc=" << c.use_alloc;
  }
  // A needle holding a 0 byte cannot lie inside one name.
  EXPECT_EQ(run(query_of(std::string_view("txt\0.", 5))), Names{});
}

TEST_F(QueryEvalTest, AppendedRecordsComeLastAndListsAccumulate) {
  IndexRecord added;
  added.frn = 200;
  added.parent_frn = ROOT_FRN;
  // The new record takes the last number and nothing is sorted again, so name order holds just for
  // the records present at the build.
  uint32_t at = index.push_record(added, "Zz aa");
  ASSERT_EQ(at, index.record_count() - 1);
  EXPECT_EQ(run(query_of("aa")), (Names{"aaaa", "zz aa"}));

  // The 7 stands for earlier output. Each run must append without clearing, which leaves 7
  // followed by the same hit twice; ascending order is therefore a property of one run, not of the
  // whole vector.
  std::vector<uint32_t> out{7};
  run_query_on_volume(index, query_of("aaaa"), out);
  run_query_on_volume(index, query_of("aaaa"), out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[1], out[2]);

  // Without records, both the search by needle and the pass without one must end with no hits.
  VolumeIndex empty = make_index("D:", {});
  std::vector<uint32_t> none;
  run_query_on_volume(empty, query_of("aa"), none);
  run_query_on_volume(empty, query_of(""), none);
  EXPECT_TRUE(none.empty());
}

TEST(QueryEval, EntrySizeValue) {
  VolumeIndex index = make_index("C:", {dir(10, 5, "d"), dir(11, 5, "bare"), file(100, 10, "f", 10, 4096)});
  const uint32_t d = *index.by_frn.find(10), bare = *index.by_frn.find(11), f = *index.by_frn.find(100);
  EXPECT_EQ(entry_size_value(index, f, false), 10u);
  EXPECT_EQ(entry_size_value(index, f, true), 4096u);
  // The folder gives 4096 although use_alloc is false and its one file has size 10: for folders
  // the switch makes no difference.
  EXPECT_EQ(entry_size_value(index, d, false), 4096u);
  EXPECT_EQ(entry_size_value(index, d, true), 4096u);
  EXPECT_EQ(entry_size_value(index, bare, true), 0u);
}

// A needle is literal text that a matching name must contain, used to find candidates before the
// full test. The cases fix the preferences: a plain term beats a longer wildcard piece ("foo" over
// ".jpeg"), the longest piece of a pattern wins ("defg"), and equal pieces of one pattern go to
// the first ("img_" over ".jpg"). The single-byte pieces of "a*b?c" give no needle, and neither
// does a bare extension filter.
TEST(QueryEval, NeedleChoice) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"report 2023", "report"}, {"abc xyz", "xyz"},       {"*.jpeg", ".jpeg"},
      {"a*b?c", std::nullopt},   {"*abc*defg?hij", "defg"}, {"*abc*xyz", "abc"},
      {"ab", "ab"},              {"foo *.jpeg", "foo"},     {"*ab* *cde", "cde"},
      {"ext:txt", std::nullopt}, {"img_*.jpg", "img_"},
  };
  for (const auto& [text, needle] : cases) {
    ParsedQuery q = query_of(text);
    EXPECT_EQ(choose_needle(q), needle) << "query '" << text << "'";
  }
}

TEST(QueryEval, WildcardMatch) {
  // A pattern must cover the whole text. For "a*bb*b" on "abb", the first piece takes the "a" and
  // the last takes the final "b", so one "b" is left and "bb" cannot fit. Likewise "ab*ba" fails
  // on "aba", since both ends would need the same "b".
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "", true},         {"", "", true},           {"", "a", false},        {"?", "", false},
      {"a*b?c", "axxbyc", true}, {"a*b?c", "abc", false}, {"*.jpeg", "a.jpeg.txt", false},
      {"*a*a*", "banana", true}, {"*x", "xxxxx", true},    {"a**b", "ab", true},     {"?*?", "a", false},
      {"caf?", "caf\xC3\xA9", false}, {"caf??", "caf\xC3\xA9", true},
      // The pieces between the stars stay between the first and the last one,
      // and a '?' inside a piece is one byte.
      {"*b*b", "ab", false},     {"a*b*b", "abb", true},   {"a*bb*b", "abb", false}, {"ab*ba", "aba", false},
      {"a*bc*c", "abcc", true},  {"*a?c*", "xxabcx", true}, {"*a?c*", "xxacx", false}, {"*?b*b", "bbb", true},
      {"x*a?a*y", "xaaay", true}, {"x*a?a*y", "xaay", false}, {"a?*?c", "abxc", true}, {"abc", "abcd", false},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(wildcard_match(pattern, text), expected) << "'" << pattern << "' on '" << text << "'";
  }
}

// Path terms and exclusions see the lower-cased full path: compared with
// lower-casing record_path itself, for names whose lower case depends on context
// (final sigma), changes length (U+0130, U+212A) or is not UTF-8.
TEST(QueryEval, PathTestsSeeTheLowerCasedFullPath) {
  // The root holds a capital letter too, so it must be lower-cased along with the names. U+0130
  // grows from two bytes to three and the Kelvin sign shrinks from three to one, so offsets in the
  // stored path do not carry over to the lower-cased one. Folders 20 and 21 are each other's
  // parent, and a climb through them has to stop by itself.
  VolumeIndex index = make_index("C:\\\xC3\x84", {
      dir(10, 5, "\xCE\x91\xCE\xA3"),                       // ΑΣ
      file(100, 10, "\xCE\xA3\xCE\x91.txt"),                 // ΣΑ.txt
      file(101, 10, "x.\xCE\xA3"),                            // x.Σ
      dir(11, 10, "\xC4\xB0stanbul"),                         // İstanbul
      file(102, 11, "\xE2\x84\xAA\xCE\xA3"),               // KΣ (Kelvin sign)
      file(103, 11, "bad\xFF\xCE\xA3"),
      file(104, 77, "lost"),                                  // its parent has no record
      dir(20, 21, "Cycle\xCE\xA3"), dir(21, 20, "cycle2"), file(105, 21, "in cycle"),
  });
  // A chain deeper than the bounded climbs: its path is whole.
  for (Frn frn = 1000; frn < 1135; ++frn) {
    // Makes 135 nested folders, 1000 to 1134, each the parent of the next. The by_frn entry is
    // added by hand so that the FRN leads to the new record.
    index.push_record(IndexRecord{.frn = frn, .parent_frn = frn == 1000 ? ROOT_FRN : frn - 1, .is_dir = 1}, "D\xCE\xA3");
    index.by_frn[frn] = index.record_count() - 1;
  }
  index.push_record(IndexRecord{.frn = 2000, .parent_frn = 1134}, "deep");
  index.by_frn[2000] = index.record_count() - 1;
  VolumeIndex posix = make_index("/srv/\xCE\xA3", {dir(10, 5, "\xCE\xA3"), file(100, 10, "A\xCE\xA3"), file(101, 9, "x")});
  for (const VolumeIndex* v : {&index, &posix}) {
    // Frn 999 is in neither index, and the small posix index lacks many of the others; both
    // functions must agree on such numbers as well. 1005, 1128 and 1134 are the 6th, 129th and
    // 135th folder of the chain.
    for (Frn frn : {Frn{5}, Frn{10}, Frn{11}, Frn{100}, Frn{101}, Frn{102}, Frn{103}, Frn{104}, Frn{999}, Frn{105},
                    Frn{1005}, Frn{1128}, Frn{1134}, Frn{2000}}) {
      EXPECT_EQ(lower_record_path(*v, frn), to_lower_full(record_path(*v, frn))) << v->root << " frn " << frn;
    }
  }
  // CF 82 is the final sigma and CF 83 the ordinary one. "path:\xCF\x82\\\xCF\x83" needs both
  // forms around one separator, as where folder 10 ends in a sigma and file 100 begins with one.
  for (const char* text : {"path:\xCF\x82\\\xCF\x83", "path:.\xCF\x82", "!\xCF\x83", "!i\xCC\x87s",
                           "path:k\xCF\x82", "path:\xC3\xA4\\", "!\xFF", "path:<orphan>", "!\xCF\x82",
                           "path:cycle", "!d\xCF\x82\\d\xCF\x82\\d\xCF\x82\\deep", "path:c:\\\xC3\xA4\\d\xCF\x83",
                           "path:\xCF\x82\\deep"}) {
    ParsedQuery q = query_of(text);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < index.record_count(); ++i) {
      // The reference builds every path in full and then searches it. It tests path terms and
      // exclusions alone, so queries added above must not use other filters.
      std::string path = to_lower_full(record_path(index, index.records[i].frn));
      bool ok = true;
      for (const auto& t : q.path_terms) ok = ok && path.find(t) != std::string::npos;
      for (const auto& t : q.excluded) ok = ok && path.find(t) == std::string::npos;
      if (ok) expected.push_back(i);
    }
    std::vector<uint32_t> got;
    run_query_on_volume(index, q, got);
    EXPECT_EQ(got, expected) << "query '" << text << "'";
  }
}

// A large index is evaluated in record ranges on several threads; the result must
// be what one pass over every record gives.
TEST(QueryEval, LargeIndexAgreesWithARecordByRecordPass) {
  // The fixed seed yields the same names on every run. Four letters and at most nine bytes make
  // short needles frequent, while "aaaaaaaaa" can match nothing but a whole name.
  std::mt19937 rng(11);
  ScanMap scan;
  const char alphabet[] = "abc.";
  for (Frn frn = 100; frn < 100 + 300'000; ++frn) {
    std::string name;
    size_t length = 1 + rng() % 9;
    for (size_t k = 0; k < length; ++k) name.push_back(alphabet[rng() % 4]);
    scan[frn] = ScanRecord{ROOT_FRN, name, false, 1, 1, 1};
  }
  VolumeIndex index = build_volume_index("C:", std::move(scan), Stopwatch(*real_clock()), METHOD_MFT);
  // Spreads tombstones over the entire index, so that every large range has some to skip.
  for (uint32_t i = 0; i < index.record_count(); i += 7) index.records[i].deleted = 1;
  fill_record_flags(index);  // the query's flags column follows bits set by hand

  for (const char* text : {"ab", "cab", "a", "*ab?c*", "ext:b", "abc ba", "cccc,.a.", "aaaaaaaaa"}) {
    ParsedQuery q = query_of(text);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < index.record_count(); ++i) {
      std::string_view name = index.lower_name(i);
      bool ok = !index.records[i].deleted;
      for (const auto& t : q.terms) ok = ok && name.find(t) != std::string_view::npos;
      for (const auto& w : q.wildcards) ok = ok && wildcard_match(w, name);
      // At least one byte must precede the dot: for "b", a name needs more than 2 bytes, so "a.b"
      // passes and ".b" does not. The loop demands each listed extension and so models queries
      // with one, whereas "ext:pdf,jpeg" accepts either.
      for (const auto& e : q.extensions) ok = ok && name.size() > e.size() + 1 && name.ends_with("." + e);
      // Each group needs one of its alternatives, and all groups must pass: "cccc,.a." takes names
      // containing "cccc" or ".a.".
      for (const auto& g : q.any_of) {
        bool any = false;
        for (const auto& alt : g) any = any || name.find(alt) != std::string_view::npos;
        ok = ok && any;
      }
      if (ok) expected.push_back(i);
    }
    std::vector<uint32_t> got;
    run_query_on_volume(index, q, got);
    // Comparing record numbers, not names, also checks the order across ranges and that no hit is
    // lost or repeated where two ranges meet.
    EXPECT_EQ(got, expected) << "query '" << text << "'";
  }
}

}  // namespace
}  // namespace vorlisk
