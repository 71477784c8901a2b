// A count and its noun in the words of console output, logs and messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlisk {

// "1 file", "0 files", "2 files": the count in decimal, a blank and the noun,
// singular for exactly one; the plural is `many`, or `one` + "s" without it
// ("1 directory", "3 directories" with many = "directories").
std::string counted(uint64_t n, std::string_view one, std::string_view many = {});

}  // namespace vorlisk
