// The buffer of a bulk file read: its first byte starts a memory page. The
// system copies a file's bytes several times faster into a page-aligned buffer
// than into one a few bytes into a page, which is where the allocator puts the
// start of a large block it maps; every reader that reads a file in large
// requests takes its buffer from here.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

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

}  // namespace vorlisk
