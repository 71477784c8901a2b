// Folder blocks of an ext2/3/4 volume taken apart in memory, with the checks
// the kernel's listing makes of each record, and the block map of a folder
// whose extents lie in its inode. Nothing here reads a device: the bytes come
// from the caller, and every count in them is checked against their size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlisk {

// A named record of a folder block.
struct FolderRecord {
  uint32_t inode = 0;
  uint32_t name_offset = 0;  // in the block's `names`
  uint32_t name_length = 0;
};

// What one folder block gives a listing.
struct FolderBlock {
  std::vector<FolderRecord> records;  // the named records in use, in order
  std::string names;
  uint32_t record_count = 0;  // every record looked at, the empty ones too
  bool refused = false;       // not read, or its checksum fails: none of it counts
  bool bad_record = false;    // a record that fails the checks ended the block
  bool root_sound = false;    // for the first block of a hashed folder: see hashed_root_is_sound

  std::string_view name(const FolderRecord& record) const {
    return std::string_view(names).substr(record.name_offset, record.name_length);
  }
};

// Takes apart the records of a folder block of `size` bytes (the volume's
// block size) into `out`, up to the first that the kernel refuses: one that
// overruns the block, is shorter than its name or 12 bytes, is not 4-byte
// aligned, or names an inode past `inodes_count`.
void parse_folder_block(const unsigned char* bytes, size_t size, uint64_t inodes_count, FolderBlock& out);

// Whether the first block of a hashed folder has the index root the kernel
// accepts: a known hash, at most the depth the volume allows (`largedir`: 3,
// else 2), and a count within the root's limit, which is what the block holds
// (less the index's checksum tail with `checksums`).
bool hashed_root_is_sound(const unsigned char* bytes, size_t size, bool largedir, bool checksums);

// The blocks of a folder's logical blocks 0 to `block_count` - 1 (holes left
// out), in logical order, from the extents held in its inode (`i_block`, 60
// bytes); `starts_at_zero` when logical block 0 is the first of them. Nothing
// when the map is not a plain one: a tree of more levels, a damaged header,
// an extent not yet written or empty, extents out of order or overlapping, a
// block at or past `volume_blocks`.
struct FolderExtents {
  std::vector<uint64_t> blocks;
  bool starts_at_zero = false;
};
std::optional<FolderExtents> folder_blocks_from_extents(const unsigned char* i_block, uint64_t block_count,
                                                        uint64_t volume_blocks);

}  // namespace vorlisk
