// The pieces the update check decides with: version precedence, the feed's
// date in the reply's form, strict reading of the feed document, the platform
// entry, and which addresses may be fetched.
#include "shell/update_feed.h"

#include <gtest/gtest.h>

#include "shell/update_version.h"

namespace vorlisk {
namespace {

// Neighbours are compared, and each version stands on both sides of a comparison except the first
// and the last. Numeric parts go by value, so 0.9.31 is below 0.9.100 and 1.0.0-9 below 1.0.0-10,
// which a comparison as text would turn round. A numeric identifier ranks below one with letters,
// fewer identifiers rank below more when the shared ones are equal, and a pre-release ranks below
// its release.
TEST(SemVer, PrecedenceOrder) {
  // Each is lower than the next (the ordered list of semver.org, and more).
  const char* ordered[] = {"0.9.9",       "0.9.31",      "0.9.100",    "1.0.0-0",     "1.0.0-9",    "1.0.0-10",
                           "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",      "1.0.1",      "1.10.0",     "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " / " << ordered[i + 1];
    EXPECT_LT(compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    // Both directions are checked, so a comparison that gives the same sign whatever the order of
    // its arguments fails.
    EXPECT_GT(compare_semver(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+build.1"), *parse_semver("1.0.0+other")), 0) << "build ignored";
  EXPECT_EQ(compare_semver(*parse_semver("v1.2.3"), *parse_semver("1.2.3")), 0);
  // The leading v is dropped from the stored text too, so code that prints a version can add its
  // own v without doubling it.
  EXPECT_EQ(parse_semver("v1.2.3")->text, "1.2.3");
  // This is the largest value a 64-bit field can hold. One more, in the list of refused texts
  // below, must be an error and not wrap round to 0.
  EXPECT_EQ(parse_semver("18446744073709551615.0.0")->major, UINT64_MAX);
}

// Among the refusals are leading zeros in the numbers and in a numeric pre-release part, empty
// identifiers, characters outside ASCII letters, digits and hyphens, and blanks at either end. One
// leading v is accepted, two are not.
TEST(SemVer, RefusesWhatIsNoVersion) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3+a_b", "1.2.3-ü", " 1.2.3", "1.2.3 ", "vv1.2.3", "18446744073709551616.0.0",
                          "-1.2.3", "1.2.x"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// The time keeps its own offset and is not converted to UTC. The hour loses its leading zero, and
// the offset gains seconds. Trailing zeros of the fraction go, but one digit stays: .250 becomes
// .25 and no fraction becomes .0. Digits past the ninth are cut, not rounded.
TEST(FeedDate, ReplyForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T09:30:00Z", "2024-05-01 9:30:00.0 +00:00:00"},
      {"2024-05-01T19:05:07.250+02:00", "2024-05-01 19:05:07.25 +02:00:00"},
      {"2024-02-29t00:00:00.000000001-05:30", "2024-02-29 0:00:00.000000001 -05:30:00"},
      {"2024-12-31T23:59:59.1234567891z", "2024-12-31 23:59:59.123456789 +00:00:00"},  // nanoseconds at most
      {"2024-01-01T00:00:00-00:00", "2024-01-01 0:00:00.0 +00:00:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_feed_date(in).value_or("<none>"), out) << in;
  // These fail on form or on range: no time, no offset, a day that 2023 lacks, month 13, hour 24,
  // minute 60, a point with no digits after it, an offset without its colon, a trailing blank, and
  // a blank in place of the T. The lower-case t and z above are accepted.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T09:30:00", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T09:60:00Z", "2024-05-01T09:30:00.Z",
                          "2024-05-01T09:30:00+0200", "2024-05-01T09:30:00Z ", "2024-05-01 09:30:00Z"})
    EXPECT_FALSE(format_feed_date(bad)) << bad;
}

TEST(FeedDocument, ReadsTheReleaseAndItsPackage) {
  // Unknown members such as `extra` are ignored. The entries for all platforms are kept, and
  // select_package picks one by exact key.
  auto feed = parse_update_feed(R"({"version":"1.2.0","notes":"Faster\nscans","pub_date":"2024-05-01T09:30:00Z",
      "platforms":{"windows-x86_64":{"url":"https://x/w.exe","signature":"s1"},
                   "linux-x86_64":{"url":"https://x/l.run","signature":"s2"}},"extra":[1,2]})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->version, "1.2.0");
  EXPECT_EQ(feed->notes, "Faster\nscans");
  EXPECT_EQ(feed->date.value_or(""), "2024-05-01 9:30:00.0 +00:00:00");
  auto pkg = select_package(*feed, "linux-x86_64");
  ASSERT_TRUE(pkg) << pkg.error();
  EXPECT_EQ(pkg->url, "https://x/l.run");
  EXPECT_EQ(pkg->signature, "s2");

  EXPECT_EQ(select_package(*feed, "linux-aarch64").error(),
            "the platform `linux-aarch64` was not found in the response `platforms` object");

  // Null counts as absent for the notes and the date. With no platform table, the top-level url
  // and signature serve whatever key is asked for.
  auto bare = parse_update_feed(R"({"version":"1.2.0","notes":null,"pub_date":null,"url":"https://x/l.run","signature":"s"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->notes, "");
  EXPECT_FALSE(bare->date);
  EXPECT_EQ(select_package(*bare, "linux-x86_64")->url, "https://x/l.run") << "a document without a table is its own";

  // A missing url or signature does not fail the parse; select_package reports it once the entry
  // is needed. A feed can therefore still tell its version when its package data is incomplete.
  EXPECT_EQ(select_package(*parse_update_feed(R"({"version":"1.0.0","signature":"s"})"), "k").error(),
            "the `url` field was not set on the updater response");
  EXPECT_EQ(select_package(*parse_update_feed(R"({"version":"1.0.0","platforms":{"k":{"url":"u"}}})"), "k").error(),
            "the `signature` field was not set on the updater response");
}

// Values of the wrong type are refused, not converted. A null url is an error, unlike null notes
// or a null date.
TEST(FeedDocument, StrictReading) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "invalid update feed: the document must be an object"},
      {R"({"notes":"x"})", "invalid update feed: `version` is missing"},
      {R"({"version":1})", "invalid update feed: `version` must be a string"},
      {R"({"version":"1.0.0","notes":5})", "invalid update feed: `notes` must be a string"},
      {R"({"version":"1.0.0","pub_date":"yesterday"})", "invalid update feed: `pub_date` is no RFC 3339 date-time"},
      {R"({"version":"1.0.0","platforms":[]})", "invalid update feed: the platform table must be an object"},
      {R"({"version":"1.0.0","platforms":{"k":"u"}})", "invalid update feed: the entry `k` must be an object"},
      {R"({"version":"1.0.0","platforms":{"k":{"url":null}}})", "invalid update feed: `url` must be a string"},
      {R"({"version":"1.0.0","url":["u"]})", "invalid update feed: `url` must be a string"},
  };
  for (const auto& [doc, error] : cases) {
    auto feed = parse_update_feed(doc);
    ASSERT_FALSE(feed) << doc;
    EXPECT_EQ(feed.error(), error) << doc;
    // The text for a bad table says "platform table" to keep clear of this word, which
    // select_package uses when an entry is missing.
    EXPECT_EQ(feed.error().find("platforms"), std::string::npos) << "would be taken for a missing platform entry";
  }
  auto broken = parse_update_feed(R"({"version":"1.0.0",)");
  ASSERT_FALSE(broken);
  // A syntax error passes on the JSON library's own text. rfind from position 0 tests for a
  // prefix, as the rest of the message depends on the library.
  EXPECT_EQ(broken.error().rfind("[json.exception.parse_error", 0), 0u) << broken.error();
  EXPECT_FALSE(parse_update_feed(std::string(100, '[') + std::string(100, ']'))) << "nesting is limited";
  // This is an ordinary literal, not a raw one, so that the escape yields the single byte 0xFF,
  // which never occurs in UTF-8.
  EXPECT_FALSE(parse_update_feed("{\"version\":\"1.0.0\",\"notes\":\"\xff\"}")) << "invalid UTF-8";
}

// A feed may use https on any host, or plain http on the loopback host alone. A package may use
// https, or plain http on loopback if its feed does so too. The scheme is compared without regard
// to case, and the host is taken as a whole: a name that merely begins with the loopback digits is
// a foreign host, and what stands before the last @ is not the host. An address with a backslash
// before the @ is refused.
TEST(UpdateAddresses, SchemesAndLoopback) {
  struct Case {
    const char* feed;
    const char* package;
    bool feed_ok;
    bool package_ok;
  };
  const Case cases[] = {
      {"https://updates.example/feed.json", "https://cdn.example/pkg", true, true},
      {"https://updates.example/feed.json", "http://cdn.example/pkg", true, false},
      {"https://updates.example/feed.json", "http://127.0.0.1/pkg", true, false},  // https feed: https package only
      {"HTTPS://Updates.Example/feed.json", "HtTpS://x/pkg", true, true},
      {"http://127.0.0.1:8080/feed.json", "http://127.0.0.1:9/pkg", true, true},
      {"http://localhost/feed.json", "http://[::1]:80/pkg", true, true},
      {"http://127.0.0.1/feed.json", "http://cdn.example/pkg", true, false},
      {"http://127.0.0.1/feed.json", "http://127.0.0.1.evil.example/pkg", true, false},
      {"http://user@127.0.0.1@evil.example/f", "https://x/p", false, true},
      {"http://updates.example/feed.json", "https://x/p", false, true},
      {"http://evil.example\\@127.0.0.1/feed.json", "https://x/p", false, true},
      {"http://127.0.0.1/feed.json", "http://evil.example\\@127.0.0.1/p", true, false},
      {"ftp://127.0.0.1/feed.json", "file:///tmp/pkg", false, false},
      {"127.0.0.1/feed.json", "//x/pkg", false, false},
  };
  for (const Case& c : cases) {
    // The two checks are independent: an https package passes even beside a feed address that is
    // itself refused.
    EXPECT_EQ(bool(check_feed_address(c.feed)), c.feed_ok) << c.feed;
    EXPECT_EQ(bool(check_package_address(c.feed, c.package)), c.package_ok) << c.feed << " -> " << c.package;
  }
  EXPECT_EQ(check_package_address("https://a/f", "http://b/p\n2026-01-01 00:00:00Z [1] install: forged").error(),
            "the update feed points to the download address http://b/p\\u{a}2026-01-01 00:00:00Z [1] install: "
            "forged, which its feed address doesn't allow — a download must use https")
      << "a feed's text cannot start a log line of its own";
  EXPECT_EQ(check_package_address("https://a/f", "http://b/p").error(),
            "the update feed points to the download address http://b/p, which its feed address doesn't allow — a "
            "download must use https");
}

}  // namespace
}  // namespace vorlisk
