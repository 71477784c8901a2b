// ext4_bare_read DEVICE: this machine's limit for reading what the folders of
// an ext4 volume hold: the inode table in one pass (the library's scan), then
// the blocks of every folder whose extents lie in its inode, sorted by their
// place on the device and read in reads of up to 1 MiB by several threads
// (ext4/ext4_sorted_read.h), each block's records taken apart in memory. No
// index is built and no name kept. Prints the folders, blocks and records.
#include <ext2fs/ext2_fs.h>
#include <ext2fs/ext2fs.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "ext4/ext4_folder_blocks.h"
#include "ext4/ext4_sorted_read.h"
#include "platform/device_reads.h"

int main(int argc, char** argv) {
  using namespace vorlisk;
  if (argc != 2) {
    std::fprintf(stderr, "usage: ext4_bare_read DEVICE\n");
    return 2;
  }
  ext2_filsys fs = nullptr;
  const int flags = EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP | EXT2_FLAG_IGNORE_CSUM_ERRORS;
  if (ext2fs_open2(argv[1], nullptr, flags, 0, 0, unix_io_manager, &fs) != 0) {
    std::fprintf(stderr, "cannot open %s as an ext2/3/4 file system\n", argv[1]);
    return 1;
  }
  ext2_inode_scan scan = nullptr;
  if (ext2fs_open_inode_scan(fs, 0, &scan) != 0) return 1;
  const size_t inode_size = EXT2_INODE_SIZE(fs->super);
  std::vector<unsigned char> buffer(std::max(inode_size, sizeof(ext2_inode_large)));
  auto* inode = reinterpret_cast<ext2_inode_large*>(buffer.data());
  std::vector<WantedBlock> wanted;
  uint64_t folders = 0;
  uint64_t others = 0;  // folders the sorted read does not take
  for (;;) {
    ext2_ino_t ino = 0;
    const errcode_t err =
        ext2fs_get_next_inode_full(scan, &ino, reinterpret_cast<ext2_inode*>(inode), static_cast<int>(inode_size));
    if (err == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) continue;
    if (err || ino == 0) break;
    if (inode->i_links_count == 0 || !LINUX_S_ISDIR(inode->i_mode)) continue;
    ++folders;
    const uint64_t block_count = (inode->i_size + fs->blocksize - 1) / fs->blocksize;
    std::optional<FolderExtents> extents =
        (inode->i_flags & EXT4_EXTENTS_FL) ? folder_blocks_from_extents(reinterpret_cast<unsigned char*>(inode->i_block),
                                                                        block_count, ext2fs_blocks_count(fs->super))
                                           : std::nullopt;
    if (!extents) {
      ++others;
      continue;
    }
    for (uint64_t block : extents->blocks) wanted.push_back(WantedBlock{block, 0});
  }
  ext2fs_close_inode_scan(scan);
  const size_t block_size = fs->blocksize;
  const uint64_t inodes_count = fs->super->s_inodes_count;
  ext2fs_close_free(&fs);

  std::unique_ptr<DeviceReads> device = open_device_reads(argv[1]);
  if (!device) return 1;
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> unread{0};
  read_sorted_blocks(*device, block_size, wanted, [&](size_t, unsigned char* bytes) {
    if (!bytes) {
      unread.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    FolderBlock block;
    parse_folder_block(bytes, block_size, inodes_count, block);
    records.fetch_add(block.records.size(), std::memory_order_relaxed);
  });
  std::printf("%llu folders (%llu not read this way), %zu blocks (%llu unread), %llu named records\n",
              static_cast<unsigned long long>(folders), static_cast<unsigned long long>(others), wanted.size(),
              static_cast<unsigned long long>(unread.load()), static_cast<unsigned long long>(records.load()));
  return 0;
}
