// Huge-page advice on Linux: madvise(MADV_HUGEPAGE) on the page-aligned inside
// of the buffer. With transparent huge pages in "madvise" mode this is what
// makes the kernel fault in 2 MiB pages; in "always" mode it changes nothing,
// and where huge pages are off the call fails harmlessly.
#include "platform/memory_hint.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vorlisk {

void advise_huge_pages(void* data, size_t bytes) {
  constexpr size_t MIN_BYTES = size_t{4} << 20;
  if (data == nullptr || bytes < MIN_BYTES) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (end <= begin) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void populate_pages(void* data, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it harmlessly
#endif
  if (data == nullptr || bytes == 0) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (end <= begin) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void tune_allocator() {
  // Setting the bound at all is what stops glibc from raising it on its own.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace vorlisk
