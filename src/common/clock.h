// The wall clock as the program reads it: milliseconds since 1970-01-01 UTC,
// passed around as a function so that tests and benchmarks fix the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vorlisk {

inline constexpr int64_t MS_PER_DAY = 86'400'000;

// Milliseconds since 1970-01-01 UTC; the age filters read it once per filter.
using NowMsFn = std::function<int64_t()>;

// The precise system clock in milliseconds since 1970, 0 before 1970.
inline int64_t system_now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace vorlisk
