// What the huge-page hint of memory_hint.h decides on Linux, apart from the
// system calls, so that it can be checked against given system states.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlisk::linux_layer {

// Whether the free lists that `buddyinfo` describes (the text of
// /proc/buddyinfo: per zone, the count of free blocks of 2^k pages of
// `page_bytes` for k = 0, 1, ...) hold blocks of `huge_page_bytes` or more
// enough for a buffer of `bytes` twice over. Only then does the hint take free
// huge pages; otherwise each fault of a hinted buffer makes the kernel compact
// memory first (transparent huge pages in "madvise" defrag mode, as shipped),
// which costs more than the small pages it saves. False for text it cannot read.
bool huge_pages_come_free(std::string_view buddyinfo, size_t page_bytes, size_t huge_page_bytes, size_t bytes);

}  // namespace vorlisk::linux_layer
