// The buffer of a bulk file read: its first byte starts a memory page. The
// system copies a file's bytes several times faster into a page-aligned buffer
// than into one a few bytes into a page, which is where the allocator puts the
// start of a large block it maps; every reader that reads a file in large
// requests takes its buffer from here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace vorlisk {

// A page on the systems the program runs on (a larger page is a multiple of it).
inline constexpr size_t READ_BUFFER_ALIGNMENT = 4096;

struct AlignedDelete {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{READ_BUFFER_ALIGNMENT}); }
};
using AlignedBuffer = std::unique_ptr<char[], AlignedDelete>;

// `bytes` bytes (not zero-filled) starting at a page boundary.
inline AlignedBuffer make_aligned_buffer(size_t bytes) {
  return AlignedBuffer(static_cast<char*>(::operator new[](bytes, std::align_val_t{READ_BUFFER_ALIGNMENT})));
}

// `bytes` rounded up to whole pages.
constexpr size_t round_up_to_page(size_t bytes) {
  return (bytes + READ_BUFFER_ALIGNMENT - 1) / READ_BUFFER_ALIGNMENT * READ_BUFFER_ALIGNMENT;
}

// A whole file's bytes in a page-aligned buffer (a bulk read's destination),
// readable as a string_view.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  // A copy of `bytes`.
  explicit AlignedBytes(std::string_view bytes) {
    resize(bytes.size());
    if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
  }
  char* data() { return buffer_.get(); }
  const char* data() const { return buffer_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  operator std::string_view() const { return std::string_view(data(), size_); }
  // Room for `bytes` in whole pages; the bytes held are kept.
  void reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    const size_t room = round_up_to_page(bytes);
    AlignedBuffer grown = make_aligned_buffer(room);
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = room;
  }
  // Keeps the first bytes up to `bytes`; those added after them are not written.
  void resize(size_t bytes) {
    reserve(bytes);
    size_ = bytes;
  }

 private:
  AlignedBuffer buffer_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vorlisk
