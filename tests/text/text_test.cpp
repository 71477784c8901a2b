// Lower-casing, trimming, UTF-16 conversion and UTF-8 validation. Expected
// lower-case forms come from Unicode's SpecialCasing/UnicodeData (checked with an
// independent full-case-mapping implementation), not from this code.
#include "text/text.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <set>
#include <string>
#include <vector>

namespace vorlisk {
namespace {

// Shared by the two table tests below. A plain literal turned into a std::string ends at its first
// NUL, so a row that needs a NUL byte would have to give the length as well.
struct LowerCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The mapping can change the byte length either way: U+0130 takes two bytes and becomes "i" plus
// U+0307, three bytes, while capital sharp s shrinks from three to two. Sigma depends on its
// surroundings: it becomes the final form CF 82 when a cased letter precedes it and none follows,
// looking past case-ignorable characters such as the dot, the soft hyphen or a combining mark.
// Otherwise it becomes CF 83.
TEST(LowerFull, MatchesUnicodeFullMapping) {
  // Some literals are split, as in "\xCE\xA3" "a", because a hex escape takes in every hex digit
  // after it: unsplit, the "a" would become part of the escape.
  const std::vector<LowerCase> cases = {
      {"empty", "", ""},
      {"ascii", "Report FINAL.PDF", "report final.pdf"},
      {"ascii punctuation untouched", "@[`{~\x7f", "@[`{~\x7f"},
      {"latin-1", "\xC3\x80\xC3\x89\xC3\x8E.TXT", "\xC3\xA0\xC3\xA9\xC3\xAE.txt"},
      {"dotted capital I expands", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"title-case digraph", "\xC7\x85", "\xC7\x86"},
      {"roman numeral", "\xE2\x85\xAB", "\xE2\x85\xBB"},
      {"fullwidth", "\xEF\xBC\xA1", "\xEF\xBD\x81"},
      {"deseret (4-byte)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"final sigma at end of word", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"sigma at start", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"lone sigma", "\xCE\xA3", "\xCF\x83"},
      {"sigma after ascii letter is final", "A\xCE\xA3", "a\xCF\x82"},
      {"sigma before ascii letter is not final", "\xCE\x91\xCE\xA3" "a", "\xCE\xB1\xCF\x83" "a"},
      {"sigma before dot and blank", "A\xCE\xA3. B", "a\xCF\x82. b"},
      {"sigma before digit", "A\xCE\xA3" "1", "a\xCF\x82" "1"},
      {"case-ignorable between", "\xCE\x91\xCE\xA3\xC2\xAD\xCE\x91", "\xCE\xB1\xCF\x83\xC2\xAD\xCE\xB1"},
      {"combining mark after sigma", "A\xCE\xA3\xCC\x81", "a\xCF\x82\xCC\x81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_full(c.input), c.expected) << c.name;
  }
}

// Bytes that form no character stay as they are, with no replacement character, and the text on
// both sides is still lowered. In the last row the sigma gets its non-final form because an FF
// byte is no cased letter before it.
TEST(LowerFull, InvalidBytesAreCopiedAndValidRunsAroundThemLowered) {
  const std::vector<LowerCase> cases = {
      {"lone continuation", "A\x80" "B", "a\x80" "b"},
      {"truncated sequence at end", "\xC3\x80X\xE2\x82", "\xC3\xA0x\xE2\x82"},
      {"overlong", "\xC0\xAF" "Z", "\xC0\xAF" "z"},
      {"surrogate encoded", "\xED\xA0\x80\xC3\x89", "\xED\xA0\x80\xC3\xA9"},
      {"past U+10FFFF", "\xF4\x90\x80\x80\xC4\xB0", "\xF4\x90\x80\x80i\xCC\x87"},
      {"ff byte", "\xFF\xCE\xA3", "\xFF\xCF\x83"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_full(c.input), c.expected) << c.name;
  }
}

TEST(LowerFull, IgnoresDefaultLocale) {
  // A Turkish default locale must not turn "I" into dotless i nor drop the dot of U+0130.
  const icu::Locale saved = icu::Locale::getDefault();
  // ICU functions return without acting when the status they are given already holds a failure, so
  // it has to start out as success.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(to_lower_full("I\xC4\xB0\xCE\xA3"), "ii\xCC\x87\xCF\x82");
  // The default locale belongs to the whole process, so without this step later tests in the same
  // run would see the Turkish one. The check before it is an EXPECT, which lets a failing
  // comparison still reach this line.
  icu::Locale::setDefault(saved, status);
}

TEST(LowerFull, AppendKeepsExistingContent) {
  std::string out = "x/";
  append_lower_full(out, "AB\xC3\x89");
  EXPECT_EQ(out, "x/ab\xC3\xA9");
}

TEST(TrimWhiteSpace, RemovesExactlyTheWhiteSpaceSet) {
  // The set mixes characters of one, two and three bytes, so trimming has to step over whole
  // characters, from the front and from the back.
  const std::vector<std::string> white = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto& ws : white) {
    // Two copies in front show that trimming repeats, and the blank inside "a b" shows that only
    // the ends are touched. The failure message gives the byte length of the character, not the
    // character itself.
    EXPECT_EQ(trim_white_space(ws + ws + "a b" + ws), "a b") << "white space " << ws.size();
  }
  // Look-alikes that are not White_Space: zero-width space, BOM, U+200B, U+180E, NUL, U+001C.
  const std::vector<std::string> not_white = {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E",
                                              std::string(1, '\0'), "\x1C"};
  for (const auto& s : not_white) {
    EXPECT_EQ(trim_white_space(s + "a" + s), s + "a" + s) << "not white space " << s.size();
  }
  // A text of white space alone trims to the empty string, here with one-byte and three-byte
  // characters mixed.
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80\t"), "");
  EXPECT_EQ(trim_white_space(""), "");
  // A truncated character at the end is not mistaken for white space.
  EXPECT_EQ(trim_white_space("a\xE2\x80"), "a\xE2\x80");
}

// Each unpaired surrogate becomes one U+FFFD (EF BF BD). In high-high-low only the first unit is
// replaced, since the second pairs with the low one: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
TEST(Utf16, ConvertsPairsAndReplacesUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ascii", u"abc", "abc"},
      {"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high at end", std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
      {"lone low", std::u16string{char16_t(0xDE00), u'b'}, "\xEF\xBF\xBD" "b"},
      {"high high low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nul kept", std::u16string{u'a', u'\0', u'b'}, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.input), c.expected) << c.name;
  }
  // Low byte first: "=" is 0x3D, so "=\xD8" reads as 0xD83D and "\0\xDE" as 0xDE00, which together
  // form U+1F600.
  EXPECT_EQ(utf16le_bytes_to_utf8(std::string("A\0\xE9\0=\xD8\0\xDE", 8)), "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16le_bytes_to_utf8(std::string("A\0B", 3)), "A") << "odd trailing byte dropped";
}

TEST(Utf8, ValidationAndBoundaries) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The overlong rows sit just under each limit: C1 BF would spell U+007F, E0 9F BF U+07FF and F0
  // 8F BF BF U+FFFF, all of which have a shorter form. ED 9F BF is U+D7FF, the last code point
  // before the surrogates.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii long", "abcdefghijklmnopqrstuvwxyz", true},
      {"all widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"max scalar", "\xF4\x8F\xBF\xBF", true},
      {"past max", "\xF4\x90\x80\x80", false},
      {"overlong two", "\xC1\xBF", false},
      {"overlong three", "\xE0\x9F\xBF", false},
      {"overlong four", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"lone continuation after ascii block", "abcdefgh\x80", false},
      {"truncated", "\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"f5 lead", "\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
  }
  // The result counts bytes, not characters: three for "abc" and two for the accented letter. The
  // valid "xyz" after the bad byte does not count.
  EXPECT_EQ(valid_utf8_prefix("abc\xC3\xA9\xFFxyz"), 5u);

  // Four bytes: "a" at 0, the two-byte letter at 1 and 2, "b" at 3. Offset 2 is therefore inside a
  // character.
  const std::string s = "a\xC3\xA9" "b";
  EXPECT_TRUE(is_char_boundary(s, 0));
  EXPECT_TRUE(is_char_boundary(s, 1));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_TRUE(is_char_boundary(s, 3));
  EXPECT_TRUE(is_char_boundary(s, 4)) << "end of text";
  EXPECT_FALSE(is_char_boundary(s, 5)) << "past the end";
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("C:\\Users", "c:\\USERS"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9")) << "non-ASCII is compared as bytes";
  // "@" and "`" are 0x40 and 0x60, "[" and "{" are 0x5B and 0x7B. Each pair differs only in bit
  // 0x20, just as a letter's two cases do, so a comparison that ignored that bit without a range
  // check would call them equal.
  EXPECT_FALSE(ascii_iequals("@", "`")) << "neighbours of the letter ranges";
  EXPECT_FALSE(ascii_iequals("[", "{"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
  EXPECT_TRUE(ascii_istarts_with("EXT:pdf", "ext:"));
  EXPECT_FALSE(ascii_istarts_with("ex", "ext:"));
  EXPECT_TRUE(ascii_istarts_with("anything", ""));
  EXPECT_EQ(ascii_lower("AZaz@[\xC3\x89"), "azaz@[\xC3\x89");
  // Longer than one 8-byte step: the neighbours of both letter ranges, and
  // bytes above 0x7F whose low seven bits spell 'A', 'Z' and 'M', in the steps
  // and in the tail.
  EXPECT_EQ(ascii_lower("@AZ[`az{\xC1\xDA\xCDMixedCASE.TXT\xC1Q"), "@az[`az{\xC1\xDA\xCDmixedcase.txt\xC1q");
}

// A drive's names: "\" becomes U+F75C, the code points that the form reserves
// are escaped byte by byte, and the bytes a mounted drive's file system shows
// for the name come back: each name has one text form, no two names share one.
TEST(DriveNames, BackslashIsOneCharacterOfTheName) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string text;
    std::string bytes;  // as the mounted file system spells the name
  };
  // An escaped byte b becomes U+F700 + b. A real U+F75C is the bytes EF 9D 9C, so its text is
  // U+F7EF, U+F79D, U+F79C, which keeps it apart from the U+F75C that stands for a backslash.
  const std::vector<Case> cases = {
      {"plain", u"report.txt", "report.txt", "report.txt"},
      {"backslash", u"a\\b.txt", "a\xEF\x9D\x9C" "b.txt", "a\\b.txt"},
      {"backslashes only", u"\\\\", "\xEF\x9D\x9C\xEF\x9D\x9C", "\\\\"},
      {"a real U+F75C", u"x\uF75Cy", "x\xEF\x9F\xAF\xEF\x9E\x9D\xEF\x9E\x9Cy", "x\xEF\x9D\x9Cy"},
      {"a real escape code point", u"\uF7FF", "\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\xBF", "\xEF\x9F\xBF"},
      {"neighbours stay", u"\uF75B\uF75D\uF77F", "\xEF\x9D\x9B\xEF\x9D\x9D\xEF\x9D\xBF",
       "\xEF\x9D\x9B\xEF\x9D\x9D\xEF\x9D\xBF"},
      {"other characters", u"\u00C6r\u00F8\\\U0001F4C1", "\xC3\x86r\xC3\xB8\xEF\x9D\x9C\xF0\x9F\x93\x81",
       "\xC3\x86r\xC3\xB8\\\xF0\x9F\x93\x81"},
  };
  std::set<std::string> texts;
  for (const Case& c : cases) {
    // drive_name_text takes the name as UTF-16 bytes, so each unit is split here with its low byte
    // first.
    std::string le;
    for (char16_t unit : c.utf16) {
      le.push_back(static_cast<char>(unit & 0xFF));
      le.push_back(static_cast<char>(unit >> 8));
    }
    const std::string text = drive_name_text(le);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_TRUE(is_valid_utf8(text)) << c.name;
    EXPECT_EQ(text.find('\\'), std::string::npos) << c.name;
    EXPECT_EQ(drive_name_system_bytes(text), c.bytes) << c.name;
    texts.insert(text);
  }
  // The names in the table all differ, so a smaller set would mean that two of them got the same
  // text.
  EXPECT_EQ(texts.size(), cases.size());
  EXPECT_EQ(utf8_of(DRIVE_NAME_BACKSLASH), "\xEF\x9D\x9C");
}

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

struct NameBytes {
  const char* name;
  std::string bytes;  // as the system spells the name
  std::string text;   // its text form
};

// Byte FF becomes U+F7FF and byte 80 becomes U+F780. A real U+F780 (EF 9E 80) is valid UTF-8 but
// is escaped all the same: left alone, it would read back as the single byte 80.
TEST(SystemBytes, EscapesExactlyTheBytesOutsideValidUtf8) {
  const std::vector<NameBytes> cases = {
      {"empty", "", ""},
      {"ascii", "Readme.txt", "Readme.txt"},
      {"valid multi-byte kept", "\xC3\x86r\xC3\xB8 \xF0\x9F\x93\x81", "\xC3\x86r\xC3\xB8 \xF0\x9F\x93\x81"},
      {"replacement character is a real character", "x\xEF\xBF\xBD", "x\xEF\xBF\xBD"},
      {"lone high byte", "x\xFF", "x\xEF\x9F\xBF"},
      {"lowest high byte", "\x80", "\xEF\x9E\x80"},
      {"latin-1 name", "caf\xE9.txt", "caf\xEF\x9F\xA9.txt"},
      {"truncated sequence", "a\xE2\x82", "a\xEF\x9F\xA2\xEF\x9E\x82"},
      {"overlong slash", "\xC0\xAF", "\xEF\x9F\x80\xEF\x9E\xAF"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\x9F\xAD\xEF\x9E\xA0\xEF\x9E\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\x9F\xB4\xEF\x9E\x90\xEF\x9E\x80\xEF\x9E\x80"},
      {"escape code point in a real name is escaped too", "\xEF\x9E\x80", "\xEF\x9F\xAF\xEF\x9E\x9E\xEF\x9E\x80"},
      {"last escape code point", "\xEF\x9F\xBF", "\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\xBF"},
      {"neighbours of the escape range stay", "\xEF\x9E\x7F\xEF\x9D\xBF\xEF\xA0\x80",
       "\xEF\x9F\xAF\xEF\x9E\x9E\x7F\xEF\x9D\xBF\xEF\xA0\x80"},
  };
  for (const NameBytes& c : cases) {
    EXPECT_EQ(from_system_bytes(c.bytes), c.text) << c.name;
    EXPECT_TRUE(is_valid_utf8(from_system_bytes(c.bytes))) << c.name;
    EXPECT_EQ(to_system_bytes(c.text), c.bytes) << c.name;
  }
  std::string out = "keep/";
  append_from_system_bytes(out, "\xFF");
  EXPECT_EQ(out, "keep/\xEF\x9F\xBF");
}

TEST(SystemBytes, RoundTripsEveryByteString) {
  // Every string of up to three bytes over a set that holds ASCII, lead and
  // continuation bytes and the bytes of the escape range, plus random longer ones.
  const std::string alphabet = std::string("a/\x00", 3) + "\x7F\x80\x9E\x9F\xBF\xC0\xC3\xE2\xED\xEF\xF0\xF4\xFF";
  // Each pass extends the strings of exactly len bytes by every one of the 16 alphabet bytes,
  // giving 1 + 16 + 256 + 4096 = 4369 inputs before the random ones.
  std::vector<std::string> inputs{""};
  for (size_t len = 0; len < 3; ++len) {
    const size_t before = inputs.size();
    for (size_t i = 0; i < before; ++i) {
      // Shorter strings were extended in an earlier pass; doing it again would only add
      // duplicates.
      if (inputs[i].size() != len) continue;
      for (char c : alphabet) inputs.push_back(inputs[i] + c);
    }
  }
  // A fixed seed gives the same strings on every run. It must not be zero, since the shift and xor
  // steps below would then yield zero forever.
  uint64_t state = 0x2545F4914F6CDD1DULL;
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    for (int k = 0; k < 12; ++k) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      s.push_back(alphabet[state % alphabet.size()]);
    }
    inputs.push_back(s);
  }
  std::set<std::string> texts;
  for (const std::string& bytes : inputs) {
    const std::string text = from_system_bytes(bytes);
    ASSERT_TRUE(is_valid_utf8(text));
    ASSERT_EQ(to_system_bytes(text), bytes);
    ASSERT_EQ(from_system_bytes(to_system_bytes(text)), text);
    texts.insert(text);
  }
  // Random strings may repeat, so the texts are counted against the distinct inputs, not against
  // inputs.size().
  std::set<std::string> distinct(inputs.begin(), inputs.end());
  EXPECT_EQ(texts.size(), distinct.size());  // no two names share a text form
}

}  // namespace
}  // namespace vorlisk
