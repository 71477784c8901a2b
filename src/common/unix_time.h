// A time the system gives as seconds and nanoseconds since 1970, as the
// milliseconds the index keeps: counted in 100 ns steps and truncated toward
// zero (the way a FILETIME difference divided by 10,000 truncates), also
// before 1970. Seconds beyond what the steps can hold are held at their edge,
// and a nanosecond field past a second (read from a volume's own bytes, never
// given so by the kernel) counts as that second's last.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vorlisk {

constexpr int64_t unix_time_ms(int64_t sec, uint32_t nsec) {
  constexpr int64_t EDGE = std::numeric_limits<int64_t>::max() / 10'000'000 - 1;
  sec = std::clamp(sec, -EDGE, EDGE);
  nsec = std::min<uint32_t>(nsec, 999'999'999);
  return (sec * 10'000'000 + static_cast<int64_t>(nsec / 100)) / 10'000;
}

}  // namespace vorlisk
