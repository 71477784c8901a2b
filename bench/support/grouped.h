// Numbers in the benchmarks' reports with their thousands grouped: 1,000,000.
#pragma once

#include <cstdint>
#include <string>

namespace vorlisk::bench {

inline std::string grouped(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace vorlisk::bench
