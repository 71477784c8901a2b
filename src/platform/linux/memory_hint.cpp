// Huge-page advice on Linux: madvise(MADV_HUGEPAGE) on the page-aligned inside
// of the buffer. With transparent huge pages in "madvise" mode this is what
// makes the kernel fault in 2 MiB pages; in "always" mode it changes nothing,
// and where huge pages are off the call fails harmlessly. The advice is given
// only while the free lists hold enough huge blocks (huge_pages_come_free): on
// a machine whose memory is fragmented, a hinted fault compacts memory first,
// on the faulting thread.
#include "platform/memory_hint.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/linux/memory_hint_linux.h"

namespace vorlisk {

namespace linux_layer {

bool huge_pages_come_free(std::string_view buddyinfo, size_t page_bytes, size_t huge_page_bytes, size_t bytes) {
  if (page_bytes == 0 || huge_page_bytes < page_bytes) return false;
  size_t huge_order = 0;
  while ((page_bytes << huge_order) < huge_page_bytes) ++huge_order;
  const size_t needed = (bytes + huge_page_bytes - 1) / huge_page_bytes;
  size_t free_blocks = 0;  // of huge_page_bytes
  bool read_any = false;
  while (!buddyinfo.empty()) {
    const size_t eol = buddyinfo.find('\n');
    std::string_view line = buddyinfo.substr(0, eol);
    buddyinfo.remove_prefix(eol == std::string_view::npos ? buddyinfo.size() : eol + 1);
    // "Node 0, zone   Normal   c0 c1 ... c10": the counts follow the zone's name.
    const size_t zone = line.find("zone");
    if (zone == std::string_view::npos) continue;
    line.remove_prefix(zone + 4);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const size_t name_end = line.find(' ');
    if (name_end == std::string_view::npos) continue;
    line.remove_prefix(name_end);
    for (size_t order = 0;; ++order) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty()) break;
      uint64_t count = 0;
      const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), count);
      if (error != std::errc()) return false;
      line.remove_prefix(static_cast<size_t>(end - line.data()));
      read_any = true;
      if (order >= huge_order && order - huge_order < 32) free_blocks += count << (order - huge_order);
    }
  }
  return read_any && free_blocks >= 2 * needed;
}

}  // namespace linux_layer

namespace {

// The size of a transparent huge page (0 where there are none).
size_t huge_page_bytes() {
  static const size_t bytes = [] {
    const int fd = ::open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return size_t{0};
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    size_t value = 0;
    if (got > 0) std::from_chars(text, text + got, value);
    return value;
  }();
  return bytes;
}

// The free lists as /proc/buddyinfo shows them now (a few hundred bytes).
std::string read_buddyinfo() {
  std::string text;
  const int fd = ::open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() < (size_t{1} << 16);) {
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

void advise_huge_pages(void* data, size_t bytes) {
  constexpr size_t MIN_BYTES = size_t{4} << 20;
  if (data == nullptr || bytes < MIN_BYTES) return;
  if (!linux_layer::huge_pages_come_free(read_buddyinfo(), static_cast<size_t>(sysconf(_SC_PAGESIZE)),
                                         huge_page_bytes(), bytes)) {
    return;
  }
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
