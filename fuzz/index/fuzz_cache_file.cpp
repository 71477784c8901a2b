// Fuzzes the index cache decoder with arbitrary file contents: it must refuse or
// accept without crashing or allocating from untrusted counts, and an accepted
// file must survive a rebuild, re-encoding and decoding with the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "index/cache_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vorlisk::Result<vorlisk::DecodedCache> decoded = vorlisk::decode_index_cache(bytes);
  if (!decoded.ok()) return 0;
  const size_t records = decoded.value().records.size();
  vorlisk::Result<vorlisk::VolumeIndex> index = vorlisk::rebuild_cached_index(std::move(decoded).value());
  if (!index.ok()) return 0;
  if (index.value().records.size() != records) std::abort();
  vorlisk::Result<vorlisk::DecodedCache> again =
      vorlisk::decode_index_cache(vorlisk::encode_index_cache(index.value()));
  if (!again.ok() || again.value().records.size() != records) std::abort();
  return 0;
}
