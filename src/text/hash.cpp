// SipHash-1-3 and FNV-1a 64. The SipHash streaming writer consumes whole 8-byte
// words straight from the caller's buffer and keeps only a tail of fewer than 8
// bytes between calls, so hashing file contents in large blocks runs at memory
// speed rather than byte by byte.
#include "text/hash.h"
#include "common/little_endian.h"

#include <bit>
#include <cstring>

namespace vorlisk {
namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t key0, uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ull),
      v1_(key1 ^ 0x646f72616e646f6dull),
      v2_(key0 ^ 0x6c7967656e657261ull),
      v3_(key1 ^ 0x7465646279746573ull) {}

void SipHasher13::write(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += size;
  if (tail_len_ > 0) {
    while (size > 0 && tail_len_ < 8) {
      tail_ |= static_cast<uint64_t>(*p) << (8 * tail_len_);
      ++tail_len_;
      ++p;
      --size;
    }
    if (tail_len_ < 8) return;
    v3_ ^= tail_;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= tail_;
    tail_ = 0;
    tail_len_ = 0;
  }
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const unsigned char* end = p + (size & ~size_t{7});
  for (; p != end; p += 8) {
    const uint64_t m = load_le_u64(p);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  v0_ = v0;
  v1_ = v1;
  v2_ = v2;
  v3_ = v3;
  for (size_t i = 0; i < (size & 7); ++i) {
    tail_ |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  tail_len_ = size & 7;
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const uint64_t b = (total_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::string_view bytes, uint64_t key0, uint64_t key1) {
  SipHasher13 hasher(key0, key1);
  hasher.write(bytes);
  return hasher.finish();
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace vorlisk
