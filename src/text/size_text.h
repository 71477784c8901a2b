// The short size text of console output and logs: "0.0 B", "1.5 KB", "16777216.0 TB".
#pragma once

#include <cstdint>
#include <string>

namespace vorlisk {

// The count as a double, divided by 1024 while it is at least 1024 (at most four
// times, so "TB" is the largest unit), written with exactly one decimal (the exact
// binary value rounded to the nearest tenth, a tie to the even digit), a blank and
// "B", "KB", "MB", "GB" or "TB". So 1,048,575 bytes read "1024.0 KB".
std::string format_human_size(uint64_t bytes);

}  // namespace vorlisk
