// The whole-file reads: the aligned one gives the same bytes (and the same
// refusals) as the text one, in a buffer that starts a memory page, for files
// from empty to tens of megabytes (read in pieces on several threads), and
// sizes just around a page.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/aligned_buffer.h"
#include "platform/durable_file.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<char>((k * 131 + k / 4096) & 0xFF);
  return bytes;
}

TEST(WholeFileRead, AlignedReadGivesTheBytesAtAPageStart) {
  testing::TempDir dir;
  // From 16 MiB on the bytes come in pieces of 4 MiB: a whole number of them,
  // and a last one cut short.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{5} << 20,
                      size_t{16} << 20, (size_t{26} << 20) + 777}) {
    const std::string path = dir.file("f" + std::to_string(size));
    const std::string bytes = pattern(size);
    std::ofstream(path, std::ios::binary) << bytes;
    Result<AlignedBytes> aligned = read_whole_file_aligned(path, uint64_t{64} << 20);
    ASSERT_TRUE(aligned.ok()) << size << ": " << aligned.error();
    EXPECT_EQ(std::string_view(*aligned), bytes) << size;
    if (size > 0) EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned->data()) % 4096, 0u) << size;
    Result<std::string> text = read_whole_file(path, uint64_t{64} << 20);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, bytes) << size;
  }
}

TEST(WholeFileRead, AlignedReadRefusesAsTheTextRead) {
  testing::TempDir dir;
  const std::string big = dir.file("big");
  std::ofstream(big, std::ios::binary) << pattern(10000);
  struct Case {
    std::string path;
    uint64_t max_bytes;
  };
  const Case cases[] = {{big, 9999}, {dir.file("missing"), 100}, {"/dev/zero", 100}, {dir.file(""), 100}};
  for (const Case& c : cases) {
    Result<AlignedBytes> aligned = read_whole_file_aligned(c.path, c.max_bytes);
    Result<std::string> text = read_whole_file(c.path, c.max_bytes);
    ASSERT_FALSE(aligned.ok()) << c.path;
    ASSERT_FALSE(text.ok()) << c.path;
    EXPECT_EQ(aligned.error(), text.error()) << c.path;
  }
}

}  // namespace
}  // namespace vorlisk
