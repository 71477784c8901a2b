// Fuzzes the item parser of the btrfs reader: arbitrary item streams (the
// first 8 bytes pick the location's folder, the next one its sector size and
// whether a folder "mnt" is read without contents) are refused with a text or
// parsed without reading past their bytes, looping or allocating from
// untrusted counts, and what parses encodes and decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "btrfs/btrfs_items.h"
#include "btrfs/btrfs_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  if (size < 9) return 0;
  BtrfsSource source;
  for (int i = 7; i >= 0; --i) source.top_inode = (source.top_inode << 8) | data[i];
  source.sector_bytes = uint32_t{512} << (data[8] & 7);
  if (data[8] & 8) source.empty_folders.push_back("mnt");
  const std::string_view items(reinterpret_cast<const char*>(data) + 9, size - 9);
  const Result<BtrfsRead> read = parse_btrfs_items(items, source);
  const std::string encoded = encode_btrfs_answer(read);
  const Result<BtrfsRead> decoded = decode_btrfs_answer(encoded);
  if (decoded.ok() != read.ok() || encode_btrfs_answer(decoded) != encoded) std::abort();
  return 0;
}
