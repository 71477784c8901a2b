// The folder block parser, the hashed root check and the extent map over
// blocks made by hand, one fault at a time: what the kernel's listing takes
// of each, and where it stops.
#include "ext4/ext4_folder_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorlisk {
namespace {

// Writes the low byte first, as ext4 stores its numbers, whatever the host's byte order. The
// caller keeps at + 1 inside the vector.
void put16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
  b[at] = v & 0xff;
  b[at + 1] = v >> 8;
}
void put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// A record at `at`: inode, stored length, name.
void put_record(std::vector<unsigned char>& b, size_t at, uint32_t inode, uint16_t length, const std::string& name) {
  // The stored length is written as given and never compared with the name, so a case can store
  // one that is wrong. The name is copied whole all the same and has to fit in the vector.
  put32(b, at, inode);
  put16(b, at + 4, length);
  b[at + 6] = static_cast<unsigned char>(name.size());
  b[at + 7] = 1;
  std::memcpy(b.data() + at + 8, name.data(), name.size());
}

std::vector<std::string> names_of(const FolderBlock& block) {
  std::vector<std::string> names;
  for (const FolderRecord& r : block.records) names.emplace_back(block.name(r));
  return names;
}

// Each case shares the records at 0, 12 and 24 and varies the one at 44. A refused record sets
// bad_record and is not counted, while the three before it stay.
TEST(Ext4FolderBlocks, RecordsAreTakenUpToTheFirstTheKernelRefuses) {
  constexpr size_t SIZE = 1024;
  struct Case {
    const char* what;
    uint16_t third_length;  // the stored length of the record after "a"
    uint32_t third_inode;
    std::string third_name;
    std::vector<std::string> names;
    uint32_t count;
    bool bad;
  };
  // Each bad case breaks one rule. SIZE - 44 = 980 ends exactly at the block's end, while a length
  // of 1024 would run to 1068. "longer-name" needs 8 + 11 = 19 bytes but has 12. A length of 8 is
  // aligned and holds its empty name, so only the minimum of 12 refuses it.
  const std::vector<Case> cases = {
      {"a sound block", SIZE - 44, 14, "bb", {".", "..", "a", "bb"}, 4, false},
      {"an empty record counts but names nothing", SIZE - 44, 0, "bb", {".", "..", "a"}, 4, false},
      {"a length below 12", 8, 14, "", {".", "..", "a"}, 3, true},
      {"a length not 4-aligned", 22, 14, "bb", {".", "..", "a"}, 3, true},
      {"a name longer than its record", 12, 14, "longer-name", {".", "..", "a"}, 3, true},
      {"a record past the block", SIZE, 14, "bb", {".", "..", "a"}, 3, true},
      {"an inode past the count", SIZE - 44, 101, "bb", {".", "..", "a"}, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> block(SIZE, 0);
    put_record(block, 0, 2, 12, ".");
    put_record(block, 12, 2, 12, "..");
    put_record(block, 24, 13, 20, "a");
    put_record(block, 44, c.third_inode, c.third_length, c.third_name);
    FolderBlock parsed;
    // 100 is the inode count, so inode 101 in the last case is the first number out of range.
    parse_folder_block(block.data(), SIZE, 100, parsed);
    EXPECT_EQ(names_of(parsed), c.names);
    EXPECT_EQ(parsed.record_count, c.count);
    EXPECT_EQ(parsed.bad_record, c.bad);
  }
}

TEST(Ext4FolderBlocks, ABlockOf64KiBStoresItsWholeLengthAsZero) {
  constexpr size_t SIZE = 65536;
  std::vector<unsigned char> block(SIZE, 0);
  // 65536 does not fit in 16 bits, so 0 is stored. The parser has to read it as the whole block
  // and not as a length below 12.
  put_record(block, 0, 5, 0, "only");
  FolderBlock parsed;
  parse_folder_block(block.data(), SIZE, 100, parsed);
  EXPECT_EQ(names_of(parsed), std::vector<std::string>{"only"});
  EXPECT_FALSE(parsed.bad_record);
}

// The first block of a hashed folder of 4 KiB: . and .., the root's facts
// and its count and limit.
std::vector<unsigned char> hashed_root(uint8_t hash, uint8_t levels, uint16_t limit, uint16_t count) {
  std::vector<unsigned char> block(4096, 0);
  put_record(block, 0, 2, 12, ".");
  // The record of ".." reaches to the end of the block, so a plain listing sees two records and
  // steps over the hash data that lies inside the second.
  put_record(block, 12, 2, 4096 - 12, "..");
  // ".." starts at 12 and takes 8 bytes of header and 2 of name, padded to 24, where the root's
  // facts begin with four zero bytes.
  block[24 + 4] = hash;
  block[24 + 5] = 8;
  block[24 + 6] = levels;
  put16(block, 32, limit);
  put16(block, 34, count);
  return block;
}

TEST(Ext4FolderBlocks, AHashedRootIsSoundOnlyAsTheKernelTakesIt) {
  // The entries start at byte 32 and take 8 bytes each: 4064 / 8 = 508. A tail of 8 bytes leaves
  // 4056 / 8 = 507.
  const uint16_t limit = (4096 - 32) / 8;
  const uint16_t with_tail = (4096 - 32 - 8) / 8;
  EXPECT_TRUE(hashed_root_is_sound(hashed_root(1, 0, limit, 3).data(), 4096, false, false));
  EXPECT_TRUE(hashed_root_is_sound(hashed_root(6, 1, with_tail, 3).data(), 4096, false, true));
  // The last argument says that the block ends in a tail, so a limit of 508 would run over it.
  EXPECT_FALSE(hashed_root_is_sound(hashed_root(1, 0, limit, 3).data(), 4096, false, true)) << "no room for the tail";
  EXPECT_FALSE(hashed_root_is_sound(hashed_root(9, 0, limit, 3).data(), 4096, false, false)) << "unknown hash";
  EXPECT_FALSE(hashed_root_is_sound(hashed_root(1, 2, limit, 3).data(), 4096, false, false)) << "too deep";
  // The same root as the line above; only the third argument, which allows large folders, makes
  // two levels acceptable.
  EXPECT_TRUE(hashed_root_is_sound(hashed_root(1, 2, limit, 3).data(), 4096, true, false)) << "large folders";
  EXPECT_FALSE(hashed_root_is_sound(hashed_root(1, 0, limit, 0).data(), 4096, false, false)) << "no entry";
  EXPECT_FALSE(hashed_root_is_sound(hashed_root(1, 0, 10, 11).data(), 4096, false, false)) << "count past limit";
}

// An inode's extents: header, then (logical, length, physical) each.
struct Extent {
  uint32_t logical;
  uint16_t length;
  uint64_t physical;
};
// The defaults describe a leaf that fills the inode's 60 bytes: 12 of header and four extents of
// 12. A longer list would be written past the vector.
std::vector<unsigned char> extents(const std::vector<Extent>& list, uint16_t depth = 0, uint16_t capacity = 4) {
  std::vector<unsigned char> b(60, 0);
  put16(b, 0, 0xf30a);
  put16(b, 2, static_cast<uint16_t>(list.size()));
  put16(b, 4, capacity);
  put16(b, 6, depth);
  for (size_t i = 0; i < list.size(); ++i) {
    const size_t at = 12 + 12 * i;
    put32(b, at, list[i].logical);
    put16(b, at + 4, list[i].length);
    // The physical block number has 48 bits, and its upper 16 are stored ahead of the lower 32.
    put16(b, at + 6, static_cast<uint16_t>(list[i].physical >> 32));
    put32(b, at + 8, static_cast<uint32_t>(list[i].physical));
  }
  return b;
}

TEST(Ext4FolderBlocks, OnlyAPlainExtentMapGivesTheFoldersBlocks) {
  // `count` is the folder's size in blocks and 10000 the volume's. No byte length is passed, so
  // the parser relies on the 60 bytes being there.
  auto blocks = [](const std::vector<unsigned char>& b, uint64_t count) {
    return folder_blocks_from_extents(b.data(), count, 10000);
  };
  auto plain = blocks(extents({{0, 2, 500}, {2, 1, 900}}), 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->blocks, (std::vector<uint64_t>{500, 501, 900}));
  EXPECT_TRUE(plain->starts_at_zero);
  // Blocks past the folder's size are left out; a hole is skipped.
  auto cut = blocks(extents({{1, 4, 500}}), 3);
  // The extent maps logical blocks 1 to 4 to 500 to 503. A folder of 3 blocks ends at logical
  // block 2, which leaves 500 and 501; block 0 is the hole, so starts_at_zero is false.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->blocks, (std::vector<uint64_t>{500, 501}));
  EXPECT_FALSE(cut->starts_at_zero);
  EXPECT_FALSE(blocks(extents({{2, 1, 900}, {0, 2, 500}}), 3)) << "out of order";
  // The first extent covers logical blocks 0 and 1, so the second may not start before 2.
  EXPECT_FALSE(blocks(extents({{0, 2, 500}, {1, 1, 900}}), 3)) << "overlapping";
  // ext4 marks an unwritten extent by adding 32768 to its length: 32769 is one block without valid
  // content.
  EXPECT_FALSE(blocks(extents({{0, 32769, 500}}), 3)) << "not yet written";
  EXPECT_FALSE(blocks(extents({{0, 0, 500}}), 3)) << "empty";
  // Blocks 9999 and 10000 are asked for, and the volume's last is 9999.
  EXPECT_FALSE(blocks(extents({{0, 2, 9999}}), 3)) << "past the volume";
  EXPECT_FALSE(blocks(extents({{0, 1, 500}}, 1), 3)) << "a deeper tree";
  // Five extents would need 12 + 5 * 12 = 72 bytes, so the capacity alone refuses the map although
  // it holds one sound extent.
  EXPECT_FALSE(blocks(extents({{0, 1, 500}}, 0, 5), 3)) << "more than the inode holds";
  auto bad_magic = extents({{0, 1, 500}});
  // Turns the magic 0xf30a into 0xf300 and leaves the rest a valid map, so the magic alone
  // decides.
  bad_magic[0] = 0;
  EXPECT_FALSE(blocks(bad_magic, 3)) << "no extent header";
}

}  // namespace
}  // namespace vorlisk
