// Every reader that reads a file in bulk hands the system a page-aligned
// buffer: a copy into a buffer a few bytes into a page is several times slower.
// The files here come from bytes of the test's own, which note where each read
// was asked to write.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/aligned_buffer.h"
#include "content/file_hash.h"
#include "content/raw_scan.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

// Bytes of 'a', noting the buffer address of every read.
class NotingBytes final : public FileBytes {
 public:
  NotingBytes(uint64_t size, std::vector<uintptr_t>* buffers) : size_(size), buffers_(buffers) {}
  uint64_t size() const override { return size_; }
  long read_at(uint64_t offset, void* buffer, size_t size, IoError&) override {
    buffers_->push_back(reinterpret_cast<uintptr_t>(buffer));
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
    std::memset(buffer, 'a', n);
    return static_cast<long>(n);
  }

 private:
  uint64_t size_;
  std::vector<uintptr_t>* buffers_;
};

struct NotingFiles final : LinuxFileAccess {
  mutable std::vector<uintptr_t> buffers;
  uint64_t file_bytes = 0;
  std::optional<ReadOnlyFile> open_file(const std::string&, IoError&) const override {
    return ReadOnlyFile::of_bytes(std::make_unique<NotingBytes>(file_bytes, &buffers));
  }
  Result<uint32_t> read_file_attributes(const std::string&) const override { return 0u; }
};

struct Reader {
  const char* name;
  std::function<void(const FileAccess&)> read;
};

TEST(AlignedReads, BulkReadersReadIntoPageAlignedBuffers) {
  const RawNeedle needle("needle", true);
  const std::vector<Reader> readers = {
      {"the content hash (the audit's and the duplicates' too)",
       [](const FileAccess& files) { ASSERT_TRUE(hash_file(files, "/any/file").ok()); }},
      {"the content search", [&](const FileAccess& files) { EXPECT_FALSE(raw_file_matches(files, "/any/file", needle)); }},
  };
  for (const Reader& reader : readers) {
    NotingFiles files;
    files.file_bytes = 3 * READ_CHUNK_BYTES + 100;
    reader.read(files);
    ASSERT_GE(files.buffers.size(), 4u) << reader.name;
    for (uintptr_t at : files.buffers) {
      EXPECT_EQ(at % READ_BUFFER_ALIGNMENT, 0u) << reader.name << ": a read " << at % READ_BUFFER_ALIGNMENT
                                                << " bytes into a page";
    }
  }
}

}  // namespace
}  // namespace vorlisk
