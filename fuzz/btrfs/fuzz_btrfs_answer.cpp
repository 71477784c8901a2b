// Fuzzes the decoder of the btrfs reader process's answer: arbitrary bytes are
// refused or decoded without crashing or allocating from untrusted counts, and
// what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "btrfs/btrfs_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<BtrfsRead> decoded = decode_btrfs_answer(bytes);
  if (decoded && encode_btrfs_answer(decoded) != bytes) std::abort();
  return 0;
}
