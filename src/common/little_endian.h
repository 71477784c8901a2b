// Little-endian loads and stores of fixed-width integers from raw bytes (volume
// records, journal records, cache files, pipe frames, hash input). Callers check
// bounds first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlisk {

inline uint16_t load_le_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_le_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_le_u64(const uint8_t* p) {
  return static_cast<uint64_t>(load_le_u32(p)) | (static_cast<uint64_t>(load_le_u32(p + 4)) << 32);
}
// The first `width` bytes (at most 8) as an unsigned number.
inline uint64_t load_le_bytes(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The same over char buffers.
inline uint16_t load_le_u16(const char* p) { return load_le_u16(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t load_le_u32(const char* p) { return load_le_u32(reinterpret_cast<const uint8_t*>(p)); }
inline uint64_t load_le_u64(const char* p) { return load_le_u64(reinterpret_cast<const uint8_t*>(p)); }
inline uint64_t load_le_bytes(const char* p, size_t width) {
  return load_le_bytes(reinterpret_cast<const uint8_t*>(p), width);
}

inline void store_le_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace vorlisk
