// Fuzzes the decoder of the reader process's answer: arbitrary bytes are
// refused or decoded without crashing or allocating from untrusted counts, and
// what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ext4/ext4_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<Ext4Read> decoded = decode_ext4_answer(bytes);
  if (!decoded) return 0;
  // An answer may end before the location's own blocks (counted as none),
  // which encode back as eight zero bytes more.
  const std::string again = encode_ext4_answer(decoded);
  const bool same = again == bytes || (again.size() == bytes.size() + 8 && again.starts_with(bytes) &&
                                       again.find_first_not_of('\0', bytes.size()) == std::string::npos);
  if (!same) std::abort();
  return 0;
}
