// The on-disk forms are little-endian.
#include "ext4/ext4_folder_blocks.h"

#include "common/little_endian.h"

namespace vorlisk {
namespace {

// A record's length as stored: blocks of 64 KiB and more keep its high bits
// in the low two, and the whole block as 0 or 65535.
size_t record_length(uint16_t stored, size_t block_size) {
  if (block_size < 65536) return stored;
  if (stored == 65535 || stored == 0) return block_size;
  return (stored & 65532u) | (size_t{stored & 3u} << 16);
}

// The hash versions a folder index may name.
constexpr uint8_t HASH_LEGACY = 0, HASH_HALF_MD4 = 1, HASH_TEA = 2, HASH_SIPHASH = 6;

constexpr uint16_t EXTENT_MAGIC = 0xf30a;
constexpr size_t EXTENT_HEADER_BYTES = 12;
constexpr size_t EXTENT_BYTES = 12;
constexpr size_t I_BLOCK_BYTES = 60;
constexpr uint16_t MAX_WRITTEN_EXTENT = 32768;  // longer lengths mark an extent not yet written

}  // namespace

void parse_folder_block(const unsigned char* bytes, size_t size, uint64_t inodes_count, FolderBlock& out) {
  for (size_t offset = 0; offset < size;) {
    if (size - offset < 8) {
      out.bad_record = true;
      return;
    }
    const unsigned char* record = bytes + offset;
    const uint32_t inode = load_le_u32(record);
    const size_t length = record_length(load_le_u16(record + 4), size);
    const size_t name_length = record[6];
    if (length < 12 || length % 4 != 0 || length < ((name_length + 8 + 3) & ~size_t{3}) || length > size - offset ||
        inode > inodes_count) {
      out.bad_record = true;
      return;
    }
    ++out.record_count;
    if (inode != 0 && name_length > 0) {
      out.records.push_back(FolderRecord{inode, static_cast<uint32_t>(out.names.size()),
                                         static_cast<uint32_t>(name_length)});
      out.names.append(reinterpret_cast<const char*>(record + 8), name_length);
    }
    offset += length;
  }
}

bool hashed_root_is_sound(const unsigned char* bytes, size_t size, bool largedir, bool checksums) {
  // The records . (12 bytes) and .. come first; the root's facts follow them:
  // 4 reserved bytes, the hash, the facts' length, the depth, a flag byte.
  constexpr size_t INFO = 24;
  constexpr size_t INFO_BYTES = 8;
  constexpr size_t ENTRY_BYTES = 8;
  constexpr size_t TAIL_BYTES = 8;
  if (size < INFO + INFO_BYTES + 4) return false;
  const uint8_t hash = bytes[INFO + 4];
  const uint8_t info_length = bytes[INFO + 5];
  const uint8_t levels = bytes[INFO + 6];
  if (hash != HASH_LEGACY && hash != HASH_HALF_MD4 && hash != HASH_TEA && hash != HASH_SIPHASH) return false;
  const unsigned depth_limit = largedir ? 3 : 2;
  if (levels >= depth_limit || info_length != INFO_BYTES) return false;
  const size_t entries_at = INFO + info_length;
  const uint16_t limit = load_le_u16(bytes + entries_at);
  const uint16_t count = load_le_u16(bytes + entries_at + 2);
  size_t space = size - entries_at;
  if (checksums) space -= TAIL_BYTES;
  return count >= 1 && count <= limit && limit == space / ENTRY_BYTES;
}

std::optional<FolderExtents> folder_blocks_from_extents(const unsigned char* i_block, uint64_t block_count,
                                                        uint64_t volume_blocks) {
  const uint16_t entries = load_le_u16(i_block + 2);
  const uint16_t capacity = load_le_u16(i_block + 4);
  const uint16_t depth = load_le_u16(i_block + 6);
  constexpr size_t HELD = (I_BLOCK_BYTES - EXTENT_HEADER_BYTES) / EXTENT_BYTES;
  // The library allows a header two entries short of what the space holds.
  if (load_le_u16(i_block) != EXTENT_MAGIC || depth != 0 || entries > capacity || capacity > HELD || capacity + size_t{2} < HELD) {
    return std::nullopt;
  }
  FolderExtents out;
  uint64_t next_logical = 0;
  for (size_t i = 0; i < entries; ++i) {
    const unsigned char* extent = i_block + EXTENT_HEADER_BYTES + i * EXTENT_BYTES;
    const uint64_t logical = load_le_u32(extent);
    const uint16_t length = load_le_u16(extent + 4);
    const uint64_t physical = (uint64_t{load_le_u16(extent + 6)} << 32) | load_le_u32(extent + 8);
    if (length == 0 || length > MAX_WRITTEN_EXTENT || logical < next_logical) return std::nullopt;
    if (physical >= volume_blocks || length > volume_blocks - physical) return std::nullopt;
    if (i == 0) out.starts_at_zero = logical == 0;
    for (uint64_t j = 0; j < length && logical + j < block_count; ++j) out.blocks.push_back(physical + j);
    next_logical = logical + length;
  }
  if (entries == 0) out.starts_at_zero = false;
  return out;
}

}  // namespace vorlisk
