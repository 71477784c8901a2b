// Fuzzes the folder block parser, the hashed root check and the extent map
// of a folder's inode with arbitrary bytes: each must answer without reading
// past what it was given, and what the parser gives must keep its rules
// (every record named, within the block's names, numbered within the inode
// count; no more records than the block can hold), as must the block list
// (within the volume, no more blocks than asked for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ext4/ext4_folder_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  if (size < 12) return 0;
  // The first bytes choose the block size (1 KiB to 64 KiB), the inode count
  // and the volume's blocks; the rest is the block, cut or padded to its size.
  const size_t block_size = size_t{1024} << (data[0] % 7);
  uint32_t inodes_count = 0;
  uint32_t volume_blocks = 0;
  std::memcpy(&inodes_count, data + 1, 4);
  std::memcpy(&volume_blocks, data + 5, 4);
  const bool largedir = data[9] & 1;
  const bool checksums = data[9] & 2;
  data += 12;
  size -= 12;
  // The block on the heap at its exact size, so that a read past it is caught.
  std::vector<unsigned char> block(block_size, 0);
  std::memcpy(block.data(), data, std::min(size, block_size));

  FolderBlock parsed;
  parse_folder_block(block.data(), block.size(), inodes_count, parsed);
  if (parsed.records.size() > parsed.record_count || parsed.record_count > block_size / 12) std::abort();
  for (const FolderRecord& record : parsed.records) {
    if (record.inode == 0 || record.inode > inodes_count || record.name_length == 0 || record.name_length > 255 ||
        record.name_offset + record.name_length > parsed.names.size()) {
      std::abort();
    }
  }
  (void)hashed_root_is_sound(block.data(), block.size(), largedir, checksums);

  // The inode's 60 bytes of extents, exactly.
  std::vector<unsigned char> i_block(block.begin(), block.begin() + 60);
  const uint64_t block_count = inodes_count;  // any count the inode's size could give
  if (auto extents = folder_blocks_from_extents(i_block.data(), block_count, volume_blocks)) {
    if (extents->blocks.size() > block_count || extents->blocks.size() > 4 * 32768) std::abort();
    for (uint64_t b : extents->blocks) {
      if (b >= volume_blocks) std::abort();
    }
  }
  return 0;
}
