// Folder sizes of a real tree deeper than any ordinary path: every folder on
// the way down holds the bytes of the file at the bottom, as a scan of the
// deepest folder alone counts them, and a deletion takes them off again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "scan/drive_scan.h"
#include "support/temp_dir.h"
#include "views/dir_listing.h"
#include "views/locate.h"
#include "views/size_tree.h"
#include "views/support/view_fixture.h"
#include "views/trash_delete.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int LEVELS = 150;

TEST(DeepTree, EveryFolderHoldsTheBytesBelowIt) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "deep";
  fs::path bottom = root;
  for (int level = 0; level < LEVELS; ++level) bottom /= "d";
  fs::create_directories(bottom);
  std::ofstream(bottom / "f.bin") << std::string(5000, 'f');

  Harness h;
  for (const auto& [vol, folder] : {std::pair<uint32_t, fs::path>{1, root}, {2, bottom}}) {
    ScanProgress progress;
    Result<VolumeIndex> index = scan_folder_index(folder.string(), progress);
    ASSERT_TRUE(index.ok()) << index.error();
    h.add(vol, std::move(index).value());
  }
  ViewContext ctx = h.context();
  // Each folder holds its own blocks too (as du counts them), a location's
  // own folder included: `from[level]`, the blocks of the folders at that
  // level and below (level 0: the location "deep" itself).
  std::vector<uint64_t> from(LEVELS + 2, 0);
  {
    std::vector<fs::path> at(LEVELS + 1, root);
    for (int level = 1; level <= LEVELS; ++level) at[level] = at[level - 1] / "d";
    for (int level = LEVELS; level >= 0; --level) {
      struct stat st{};
      ASSERT_EQ(::lstat(at[level].c_str(), &st), 0);
      from[level] = from[level + 1] + static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  // The bottom folder as a location of its own: the file and its own blocks.
  Result<DirListing> alone = list_dir(ctx, {2});
  ASSERT_TRUE(alone.ok()) << alone.error();
  ASSERT_GT(alone->total, from[LEVELS]);
  const uint64_t bytes = alone->total - from[LEVELS];  // the file's

  Result<DirListing> top = list_dir(ctx, {1});
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(top->total, bytes + from[0]);
  ASSERT_EQ(top->items.size(), 1u);
  EXPECT_EQ(top->items[0].size, bytes + from[1]);
  fs::path folder = root;
  for (int level = 1; level <= LEVELS; level += 37) {
    folder = root;
    for (int k = 0; k < level; ++k) folder /= "d";
    Result<LocatedPath> at = locate_path(h.volumes, folder.string());
    ASSERT_TRUE(at.ok()) << at.error();
    Result<DirListing> listing = list_dir(ctx, {1, *at->frn});
    ASSERT_TRUE(listing.ok()) << listing.error();
    EXPECT_EQ(listing->total, bytes + from[level]) << "level " << level;
  }
  Result<SizeTreeNode> tree = dir_tree(ctx, {1, ROOT_FRN, 3, 64});
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(tree->size, bytes + from[0]);
  ASSERT_EQ(tree->children.size(), 1u);
  EXPECT_EQ(tree->children[0].size, bytes + from[1]);
  ASSERT_EQ(tree->children[0].children.size(), 1u);

  // Taken off every folder on the way up, the top included.
  std::vector<std::string> gone{(bottom / "f.bin").string()};
  {
    auto volumes = h.volumes.lock();
    EXPECT_EQ(remove_paths_from_index(volumes->at(1), gone), 1u);
    const VolumeIndex& index = volumes->at(1);
    EXPECT_EQ(index.folder_bytes(ROOT_FRN), from[0]) << "the folders' own blocks stay";
    EXPECT_EQ(index.folder_bytes(*find_path_frn(index, (root / "d").string())), from[1]);
    EXPECT_EQ(index.folder_bytes(*find_path_frn(index, bottom.string())), from[LEVELS]);
  }
}

}  // namespace
}  // namespace vorlisk
