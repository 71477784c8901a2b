// Opening a folder without following any link: a table of paths against a
// small tree with links at the end and in the middle, the search check asked
// before each lookup, the open below a held folder, and a folder held while
// its path is swapped for a link.
#include "platform/folder_no_links.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/change_feed.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

class FolderNoLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    fs::create_directories(root_ + "/a/b/c");
    fs::create_directories(root_ + "/other/b/c");
    std::ofstream(root_ + "/a/file") << "x";
    std::ofstream(root_ + "/other/b/c/elsewhere") << "x";
    fs::create_symlink("a", root_ + "/link-to-a");
    fs::create_symlink("../other/b", root_ + "/a/link-to-b");
  }
  testing::TempDir dir_;
  std::string root_;
};

TEST_F(FolderNoLinks, OpensOnlyAPathWithoutLinks) {
  struct Case {
    std::string below;
    int os_error;  // 0: opened
  };
  const std::vector<Case> cases{
      {"/a/b/c", 0},          {"/a/b/c/", 0},         {"/link-to-a", ENOTDIR}, {"/link-to-a/b", ENOTDIR},
      {"/a/link-to-b", ENOTDIR}, {"/a/link-to-b/c", ENOTDIR}, {"/a/file", ENOTDIR}, {"/a/missing", ENOENT},
      {"/a/./b", EINVAL},     {"/a/../a/b", EINVAL},  {"/a//b", EINVAL},
  };
  for (const Case& c : cases) {
    NoLinksOpen opened = open_folder_no_links(root_ + c.below);
    EXPECT_EQ(opened.folder.has_value(), c.os_error == 0) << c.below;
    EXPECT_EQ(opened.os_error, c.os_error) << c.below;
    EXPECT_FALSE(opened.refused) << c.below;
    if (!opened.folder) continue;
    struct stat by_path {};
    ASSERT_EQ(::stat((root_ + c.below).c_str(), &by_path), 0);
    EXPECT_EQ(opened.folder->inode(), by_path.st_ino) << c.below;
    EXPECT_EQ(opened.folder->device(), by_path.st_dev) << c.below;
    std::optional<FolderPermissions> p = opened.folder->permissions();
    ASSERT_TRUE(p) << c.below;
    EXPECT_TRUE(p->is_folder);
    EXPECT_EQ(p->mode, by_path.st_mode & 07777);
  }
  EXPECT_EQ(open_folder_no_links("relative/path").os_error, EINVAL);
  EXPECT_TRUE(open_folder_no_links("/").folder);
}

TEST_F(FolderNoLinks, TheSearchCheckIsAskedBeforeEachNameIsLookedUp) {
  std::vector<uint32_t> asked;
  ASSERT_EQ(::chmod((root_ + "/a/b").c_str(), 0700), 0);
  auto until_closed = [&](const FolderPermissions& p) {
    asked.push_back(p.mode);
    return p.mode != 0700;
  };
  // Below the closed folder a missing name and a present one are refused alike.
  for (const char* below : {"/a/b/c", "/a/b/missing", "/a/b/missing/deeper"}) {
    asked.clear();
    NoLinksOpen opened = open_folder_no_links(root_ + below, until_closed);
    EXPECT_TRUE(opened.refused) << below;
    EXPECT_FALSE(opened.folder) << below;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), 0700u) << below;
  }
  // The folder itself is not asked about: only the folders its name is looked up in.
  asked.clear();
  EXPECT_TRUE(open_folder_no_links(root_ + "/a/b", until_closed).folder);
  const size_t parts = static_cast<size_t>(std::count(root_.begin(), root_.end(), '/')) + 2;
  EXPECT_EQ(asked.size(), parts);
}

TEST_F(FolderNoLinks, AHeldFolderStaysItselfWhenItsPathIsSwappedForALink) {
  NoLinksOpen a = open_folder_no_links(root_ + "/a");
  ASSERT_TRUE(a.folder);
  NoLinksOpen below = open_folder_no_links(*a.folder, "b/c");
  ASSERT_TRUE(below.folder);
  EXPECT_EQ(open_folder_no_links(*a.folder, "link-to-b").os_error, ENOTDIR);
  EXPECT_EQ(open_folder_no_links(*a.folder, "").folder->inode(), a.folder->inode());
  // a is swapped with the link to ../other/b: the held folder is still a.
  fs::create_symlink("other", root_ + "/swap");
  ASSERT_EQ(::renameat2(AT_FDCWD, (root_ + "/a").c_str(), AT_FDCWD, (root_ + "/swap").c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(open_folder_no_links(root_ + "/a").os_error, ENOTDIR);
  std::optional<DirEntryView> file = stat_entry_no_links(*a.folder, "file");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->is_dir);
  std::optional<DirEntryView> link = stat_entry_no_links(*a.folder, "link-to-b");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_reparse);
  EXPECT_EQ(link_target_no_links(*a.folder, "link-to-b"), "../other/b");
  EXPECT_FALSE(link_target_no_links(*a.folder, "file"));
  EXPECT_FALSE(stat_entry_no_links(*a.folder, "b/c")) << "one name only";
  // Its listing path opens the held folder itself.
  EXPECT_TRUE(fs::exists(a.folder->listing_path() + "/file"));
  EXPECT_FALSE(fs::exists(a.folder->listing_path() + "/elsewhere"));
}

// The change feed's handles read from a held folder: of the entry itself,
// never of a link's target, and of the held folder still when its path has
// been swapped for a link; a handle leads back to where its folder lies now.
TEST_F(FolderNoLinks, HandlesComeFromTheHeldFolderNeverThroughALink) {
  const ChangeFeedAccess& feed = system_change_feed();
  const std::optional<std::string> of_a = feed.handle_of(root_ + "/a");
  if (!of_a) GTEST_SKIP() << "this file system gives no file handles";
  NoLinksOpen a = open_folder_no_links(root_ + "/a");
  ASSERT_TRUE(a.folder);
  EXPECT_EQ(handle_no_links(*a.folder, ""), of_a);
  EXPECT_EQ(handle_no_links(*a.folder, "b"), feed.handle_of(root_ + "/a/b"));
  const std::optional<std::string> of_link = handle_no_links(*a.folder, "link-to-b");
  ASSERT_TRUE(of_link);
  EXPECT_EQ(of_link, feed.handle_of(root_ + "/a/link-to-b")) << "the link itself";
  EXPECT_NE(of_link, feed.handle_of(root_ + "/other/b")) << "never the link's target";
  EXPECT_FALSE(handle_no_links(*a.folder, "b/c")) << "one name only";
  const std::optional<std::string> of_other_b = feed.handle_of(root_ + "/other/b");
  ASSERT_TRUE(of_other_b);
  EXPECT_EQ(folder_path_on(*a.folder, *of_other_b), root_ + "/other/b");
  // a is swapped with a link to other: the held folder's handles are still a's own.
  fs::create_symlink("other", root_ + "/swap");
  ASSERT_EQ(::renameat2(AT_FDCWD, (root_ + "/a").c_str(), AT_FDCWD, (root_ + "/swap").c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(handle_no_links(*a.folder, ""), of_a);
  EXPECT_EQ(handle_no_links(*a.folder, "b"), feed.handle_of(root_ + "/swap/b"));
  EXPECT_NE(handle_no_links(*a.folder, "b"), of_other_b);
  EXPECT_EQ(folder_path_on(*a.folder, *of_a), root_ + "/swap");
}

}  // namespace
}  // namespace vorlisk
