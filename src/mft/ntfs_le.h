// The NTFS readers' short names for the shared little-endian loads
// (common/little_endian.h) and saturating arithmetic (common/saturating.h).
#pragma once

#include <cstdint>

#include "common/little_endian.h"
#include "common/saturating.h"

namespace vorlisk::ntfs_le {

inline uint16_t u16(const uint8_t* p) { return load_le_u16(p); }
inline uint32_t u32(const uint8_t* p) { return load_le_u32(p); }
inline uint64_t u64(const uint8_t* p) { return load_le_u64(p); }
inline void put_u16(uint8_t* p, uint16_t v) { store_le_u16(p, v); }
inline uint64_t sat_mul(uint64_t a, uint64_t b) { return sat_mul_u64(a, b); }
inline uint64_t sat_add(uint64_t a, uint64_t b) { return sat_add_u64(a, b); }

}  // namespace vorlisk::ntfs_le
