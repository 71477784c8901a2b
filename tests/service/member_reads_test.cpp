// The helper's reads from a held folder, against a walk of the same tree by its
// path: a tree wide enough that the walk opens folders by their paths once it
// holds as many open as it may, and a held folder whose path is swapped for a
// link before the walk.
#include "service/server/member_reads.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/ext4_image.h"
#include "support/temp_dir.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

TEST(MemberReads, AWalkFromAHeldFolderEqualsTheWalkOfItsPath) {
  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string() + "/tree";
  // Twice as many folders with folders in them as a walk keeps open.
  for (unsigned i = 0; i < 2 * MAX_KEPT_OPEN; ++i) {
    const std::string folder = root + "/f" + std::to_string(i);
    fs::create_directories(folder + "/inner/deeper");
    std::ofstream(folder + "/inner/deeper/file") << std::string(i, 'x');
  }
  fs::create_symlink("f0", root + "/link");
  ScanProgress by_path_progress, held_progress;
  Result<ScanList> by_path = walk_tree(root, by_path_progress, *real_platform());
  ASSERT_TRUE(by_path.ok()) << by_path.error();
  NoLinksOpen held = open_folder_no_links(root);
  ASSERT_TRUE(held.folder);
  Result<ScanList> from_held = walk_held_folder(*held.folder, held_progress, *real_platform());
  ASSERT_TRUE(from_held.ok()) << from_held.error();
  size_t repeated = 0;
  const auto rows = testing::rows_by_path(*from_held, &repeated);
  EXPECT_EQ(repeated, 0u);
  EXPECT_EQ(rows.size(), 4 * 2 * MAX_KEPT_OPEN + 1);
  EXPECT_EQ(rows, testing::rows_by_path(*by_path));

  // The tree's path now leads elsewhere: the held folder is walked still.
  fs::create_directories(root + "-other/victim");
  ASSERT_EQ(::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, (root + "-other").c_str(), RENAME_EXCHANGE), 0);
  ScanProgress again_progress;
  Result<ScanList> again = walk_held_folder(*held.folder, again_progress, *real_platform());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(testing::rows_by_path(*again), rows);
}

}  // namespace
}  // namespace vorlisk
