// The location's own folder's blocks in the cache file: a save keeps them and
// both restores (the start-up load and the reference decoder) bring them back
// into the root's total; a file of the earlier form, which ends at its last
// record, or one with other bytes there, restores with none, never misread.
#include <gtest/gtest.h>

#include <string>

#include "index/cache_format.h"
#include "support/index_builder.h"

namespace vorlisk {
namespace {

using testing::dir;
using testing::file;

struct Restored {
  uint64_t root_alloc_size = 0;
  uint64_t root_total = 0;
  uint32_t records = 0;
};

// The file restored by the start-up load and by the reference decoder; both
// must agree.
Restored restore(const std::string& bytes) {
  Result<VolumeIndex> loaded = load_cached_index(std::string_view(bytes));
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  Result<DecodedCache> decoded = decode_index_cache(bytes);
  EXPECT_TRUE(decoded.ok()) << decoded.error();
  if (!loaded || !decoded) return {};
  Result<VolumeIndex> rebuilt = rebuild_cached_index(std::move(*decoded));
  EXPECT_TRUE(rebuilt.ok()) << rebuilt.error();
  if (!rebuilt) return {};
  EXPECT_EQ(rebuilt->root_alloc_size, loaded->root_alloc_size);
  EXPECT_EQ(rebuilt->folder_bytes(ROOT_FRN), loaded->folder_bytes(ROOT_FRN));
  return {loaded->root_alloc_size, loaded->folder_bytes(ROOT_FRN), loaded->record_count()};
}

TEST(CacheRootBlocks, KeptByASaveAndEveryRestore) {
  VolumeIndex index = testing::make_index(
      "/srv/data", {dir(100, 5, "docs"), file(101, 100, "a.txt", 3, 4096), file(102, 5, "b.bin", 9000, 12288)},
      METHOD_WALK);
  const uint64_t below = index.folder_bytes(ROOT_FRN);
  add_root_alloc_size(index, 8192);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), below + 8192);
  EXPECT_EQ(index.total_bytes, below) << "the location's own folder is no record";
  const std::string saved = encode_index_cache(index);

  const Restored again = restore(saved);
  EXPECT_EQ(again.root_alloc_size, 8192u);
  EXPECT_EQ(again.root_total, below + 8192);
  EXPECT_EQ(again.records, 3u);

  // The earlier form ends at its last record: everything restores, the
  // location's own folder counts nothing.
  const std::string earlier = saved.substr(0, saved.size() - 12);
  const Restored old = restore(earlier);
  EXPECT_EQ(old.root_alloc_size, 0u);
  EXPECT_EQ(old.root_total, below);
  EXPECT_EQ(old.records, 3u);

  // Other bytes after the records are not taken for the field.
  std::string other_tag = saved;
  other_tag[earlier.size()] ^= 0x20;
  for (const std::string& tail : {earlier + "ROO", earlier + std::string(12, '\xFF'), other_tag}) {
    const Restored odd = restore(tail);
    EXPECT_EQ(odd.root_alloc_size, 0u);
    EXPECT_EQ(odd.root_total, below);
    EXPECT_EQ(odd.records, 3u);
  }
}

}  // namespace
}  // namespace vorlisk
