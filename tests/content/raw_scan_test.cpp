// The raw window test (8-bit and both UTF-16LE alignments, ASCII folding only)
// against the literal construction of views, and the file scan across the
// 1 MiB read boundary on files that iconv turned into UTF-16LE.
#include "content/raw_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "content/file_hash.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(RawWindow, EightBitAndBothUtf16Alignments) {
  struct Case {
    std::string window;
    std::string needle;
    bool fold;
    bool expected;
  };
  const Case cases[] = {
      {"xxABCxx", "abc", true, true},
      {"xxAbCxx", "abc", true, true},
      {"xxABCxx", "abc", false, false},
      {"xxABCxx", "ABC", false, true},
      {"A\0b\0C\0"s, "abc", true, true},
      {"zA\0b\0C\0"s, "abc", true, true},          // odd alignment
      {"a\0b\0c"s, "abc", true, false},             // the last unit lacks its 0 byte
      {"a\1b\0c\0"s, "abc", true, false},           // not a UTF-16LE unit
      {"a\0\0\0b\0c\0"s, "abc", true, false},       // a NUL character between
      {"\xC3\x89LAN", "\xC3\xA9lan", true, false},  // only A-Z are folded
      {"\xC3\xA9LAN", "\xC3\xA9lan", true, true},
      {"\xE9\0l\0a\0n\0"s, "\xC3\xA9lan", true, false},  // a view holds code units, not UTF-8
      {"ab", "abc", true, false},
      {"", "ab", true, false},
      {"x\0y"s, "\0y"s, true, true},
  };
  for (const auto& c : cases) {
    RawNeedle needle(c.needle, c.fold);
    EXPECT_EQ(needle.window_matches(c.window), c.expected) << c.needle << " in " << ::testing::PrintToString(c.window);
    EXPECT_EQ(raw_window_matches_reference(c.window, c.needle, c.fold), c.expected);
  }
  // A needle that holds a 0 byte takes the literal route.
  EXPECT_TRUE(RawNeedle("a\0b"s, true).window_matches("A\0\0\0B\0"s));
  EXPECT_TRUE(RawNeedle("a\0b"s, true).window_matches("xa\0b"s));
}

TEST(RawWindow, FastTestAgreesWithTheLiteralViews) {
  std::mt19937 random(7);
  const char alphabet[] = {'a', 'A', 'b', 'B', '\0', 'x', '\1'};
  auto pick = [&](size_t count, size_t from, size_t to) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s.push_back(alphabet[from + random() % (to - from)]);
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string needle = pick(2 + random() % 3, 0, round % 5 == 0 ? 5 : 4);  // some needles hold a 0 byte
    std::string window = pick(random() % 120, 0, sizeof alphabet);
    bool fold = round % 2 == 0;
    ASSERT_EQ(RawNeedle(needle, fold).window_matches(window), raw_window_matches_reference(window, needle, fold))
        << ::testing::PrintToString(needle) << " in " << ::testing::PrintToString(window) << " fold " << fold;
  }
}

class RawFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The UTF-16LE form of `utf8` made by iconv.
  std::string utf16le(const std::string& name, const std::string& utf8) {
    std::string source = write(name + ".utf8", utf8);
    std::string target = (dir_ / name).string();
    std::string cmd = "iconv -f UTF-8 -t UTF-16LE '" + source + "' > '" + target + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return target;
  }
  testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST_F(RawFile, NeedleAcrossTheReadBoundary) {
  RawNeedle needle("boundary", true);
  for (size_t before : {size_t{3}, size_t{4}, size_t{7}}) {
    // The needle's bytes start `before` bytes ahead of the first chunk's end.
    std::string bytes(READ_CHUNK_BYTES - before, 'x');
    bytes += "BOUNDARY";
    bytes += std::string(100, 'y');
    EXPECT_TRUE(raw_file_matches(real_platform()->files(), write("plain" + std::to_string(before), bytes), needle)) << before;
  }
  // Far past the first chunk too.
  std::string late(3 * READ_CHUNK_BYTES + 5, 'q');
  late += "Boundary";
  EXPECT_TRUE(raw_file_matches(real_platform()->files(), write("late", late), needle));
  EXPECT_FALSE(raw_file_matches(real_platform()->files(), write("absent", std::string(2 * READ_CHUNK_BYTES + 9, 'b')), needle));
}

TEST_F(RawFile, Utf16leFromIconvAtBothAlignments) {
  if (std::system("command -v iconv >/dev/null 2>&1") != 0) GTEST_SKIP() << "iconv not installed";
  RawNeedle needle("boundary", true);
  // Code units straddle the 1 MiB boundary: 2 bytes per character, the word
  // starting 6 bytes (even) or, after a one-byte prefix, 7 bytes (odd) before it.
  std::string text(READ_CHUNK_BYTES / 2 - 3, 'x');
  text += "BoUnDaRy and more";
  std::string even = utf16le("even.txt", text);
  EXPECT_TRUE(raw_file_matches(real_platform()->files(), even, needle));
  std::string odd_bytes = "\x01" + [&] {
    std::ifstream in(even, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_TRUE(raw_file_matches(real_platform()->files(), write("odd.txt", odd_bytes), needle));
  // Non-ASCII: the UTF-16LE form of a lower-case é word is not its UTF-8 needle.
  EXPECT_FALSE(raw_file_matches(real_platform()->files(), utf16le("accent.txt", "caf\xC3\xA9 au lait"), RawNeedle("caf\xC3\xA9", true)));
  EXPECT_TRUE(raw_file_matches(real_platform()->files(), utf16le("ascii.txt", "CAFE au lait"), RawNeedle("cafe", true)));
}

TEST_F(RawFile, NothingToRead) {
  RawNeedle needle("ab", true);
  EXPECT_FALSE(raw_file_matches(real_platform()->files(), write("empty", ""), needle));
  EXPECT_FALSE(raw_file_matches(real_platform()->files(), (dir_ / "missing").string(), needle));
  EXPECT_FALSE(raw_file_matches(real_platform()->files(), dir_.string(), needle));
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(raw_file_matches(real_platform()->files(), fifo, needle));  // refused at once, no writer awaited
}

}  // namespace
}  // namespace vorlisk
