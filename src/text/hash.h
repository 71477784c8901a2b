// The two hashes that the system defines bit for bit: SipHash-1-3 with both key
// halves zero (cache-file names) and FNV-1a 64.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlisk {

// Streaming SipHash-1-3 (1 compression round, 3 finalisation rounds), 64-bit output.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t key0 = 0, uint64_t key1 = 0);
  void write(const void* data, size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;   // pending bytes, little-endian
  size_t tail_len_ = 0;
  uint64_t total_ = 0;  // bytes written
};

uint64_t siphash13(std::string_view bytes, uint64_t key0 = 0, uint64_t key1 = 0);
uint64_t fnv1a64(std::string_view bytes);

}  // namespace vorlisk
