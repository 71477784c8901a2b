// Saturating 64-bit arithmetic for values that come from untrusted text or bytes
// (query ages, dates and offsets; volume sizes and run lists; counters and
// totals): an overflow clamps to the nearest limit instead of wrapping into a
// value that would mean the opposite.
#pragma once

#include <cstdint>
#include <limits>

namespace vorlisk {

inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
}

inline uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t sat_mul_u64(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// A wider unsigned value clamped into 64 bits.
inline uint64_t saturate_u64(unsigned __int128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// A double clamped into 64 bits: not a number, negative or zero give 0, anything
// at or past 2^64 gives the largest value; the fraction is cut off.
inline uint64_t saturate_u64(double v) {
  if (!(v > 0)) return 0;
  // 2^64 as a double: every double below it converts exactly.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace vorlisk
