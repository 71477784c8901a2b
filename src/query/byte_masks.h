// Masks of 64 bytes at once, one bit per byte (bit k for byte k): how the
// evaluation turns a per-record byte column (the index's record flags, the
// path test's folder fields) into the words of 64 records that it tests.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlisk {

// Bit k set where ((bytes[k] ^ flip) & tested) == 0, for the 64 bytes from `bytes`.
inline uint64_t bytes_clear_of(const uint8_t* bytes, uint8_t flip, uint8_t tested) {
#if defined(__SSE2__)
  const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
  const __m128i tests = _mm_set1_epi8(static_cast<char>(tested));
  uint64_t bits = 0;
  for (unsigned part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    const __m128i clear = _mm_cmpeq_epi8(_mm_and_si128(_mm_xor_si128(v, flips), tests), _mm_setzero_si128());
    bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(clear))} << (16 * part);
  }
  return bits;
#else
  uint64_t bits = 0;
  for (unsigned k = 0; k < 64; ++k) bits |= uint64_t{((bytes[k] ^ flip) & tested) == 0} << k;
  return bits;
#endif
}

// Bit k set where bytes[k] has bit `bit` (below 8) set, for the 64 bytes from `bytes`.
inline uint64_t bytes_with_bit(const uint8_t* bytes, unsigned bit) {
#if defined(__SSE2__)
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(7 - bit));
  uint64_t bits = 0;
  for (unsigned part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    // The byte's bit to its top; a shift of 16-bit lanes moves bits across
    // bytes, but the top bit of each byte comes from that byte alone.
    bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_sll_epi16(v, shift)))} << (16 * part);
  }
  return bits;
#else
  uint64_t bits = 0;
  for (unsigned k = 0; k < 64; ++k) bits |= uint64_t{(bytes[k] >> bit) & 1u} << k;
  return bits;
#endif
}

}  // namespace vorlisk
