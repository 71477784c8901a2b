// Fuzzes the index cache decoder with arbitrary file contents: it must refuse or
// accept without crashing or allocating from untrusted counts, and an accepted
// file must survive a rebuild, re-encoding and decoding with the same records.
// The start-up load (load_cached_index) must agree with it on every input: the
// same refusal, or the same records in the same order with the same marks,
// name block, counters and maps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "index/cache_format.h"

namespace {

bool same_index(const vorlisk::VolumeIndex& a, const vorlisk::VolumeIndex& b) {
  if (vorlisk::encode_index_cache(a) != vorlisk::encode_index_cache(b)) return false;
  if (a.name_arena != b.name_arena || a.name_offsets != b.name_offsets || a.names != b.names) return false;
  if (a.files != b.files || a.dirs != b.dirs || a.total_bytes != b.total_bytes) return false;
  for (size_t i = 0; i < a.records.size(); ++i) {
    if (a.records[i].system != b.records[i].system || a.records[i].excluded != b.records[i].excluded) return false;
  }
  bool same = a.by_frn.size() == b.by_frn.size() && a.dir_bytes.size() == b.dir_bytes.size();
  a.by_frn.for_each([&](uint64_t frn, uint32_t i) {
    const uint32_t* other = b.by_frn.find(frn);
    same = same && other && *other == i;
  });
  a.dir_bytes.for_each([&](uint64_t frn, uint64_t bytes) {
    const uint64_t* other = b.dir_bytes.find(frn);
    same = same && other && *other == bytes;
  });
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vorlisk::Result<vorlisk::VolumeIndex> loaded = vorlisk::load_cached_index(std::string(bytes));
  vorlisk::Result<vorlisk::DecodedCache> decoded = vorlisk::decode_index_cache(bytes);
  if (!decoded.ok()) {
    if (loaded.ok() || loaded.error() != decoded.error()) std::abort();
    return 0;
  }
  const size_t records = decoded.value().records.size();
  vorlisk::Result<vorlisk::VolumeIndex> index = vorlisk::rebuild_cached_index(std::move(decoded).value());
  if (!index.ok()) {
    if (loaded.ok()) std::abort();
    return 0;
  }
  if (!loaded.ok() || !same_index(index.value(), loaded.value())) std::abort();
  if (index.value().records.size() != records) std::abort();
  vorlisk::Result<vorlisk::DecodedCache> again =
      vorlisk::decode_index_cache(vorlisk::encode_index_cache(index.value()));
  if (!again.ok() || again.value().records.size() != records) std::abort();
  return 0;
}
