// Fast forward substring search over the lower-cased name block. The block is
// hundreds of megabytes for a large drive and every keystroke scans it, so the
// search filters 32 (or 16) positions at a time on the needle's first and last
// byte and verifies only the positions where both agree.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlisk {

// The position of the first occurrence of `needle` in `haystack` at or after
// `from`, or std::string_view::npos. An empty needle is found at `from` (when
// `from` <= size).
size_t find_substring(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace vorlisk
