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

#include "platform/dir_listing.h"
#include "support/ext4_image.h"
#include "support/recording_sink.h"
#include "support/test_platform.h"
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
  Result<ScanList> from_held = walk_held_folder(*held.folder, root, held_progress, *real_platform());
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
  Result<ScanList> again = walk_held_folder(*held.folder, root, again_progress, *real_platform());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(testing::rows_by_path(*again), rows);
}

// Lists for real, but refuses every folder named "refused" as the system refuses one.
class RefusingNamedLister final : public DirLister {
 public:
  PathQuery query_path(const std::string& path) override { return system_dir_lister().query_path(path); }
  uint32_t list(const std::string& path, bool follow, const DirEntrySink& sink) override {
    return list_at(FolderPlace{path}, follow, sink, nullptr);
  }
  uint32_t list_at(const FolderPlace& place, bool follow, const DirEntrySink& sink,
                   std::unique_ptr<OpenFolder>* keep) override {
    const std::string_view path = place.path;
    if (place.name == "refused" || path.ends_with("/refused")) return SYS_ERROR_ACCESS_DENIED;
    return system_dir_lister().list_at(place, follow, sink, keep);
  }
};

TEST(MemberReads, TheSkippedFoldersLineNamesTheLocationByItsPath) {
  testing::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string() + "/tree";
  fs::create_directories(root + "/refused/inner");
  fs::create_directories(root + "/open");
  std::ofstream(root + "/open/file") << "x";
  NoLinksOpen held = open_folder_no_links(root);
  ASSERT_TRUE(held.folder);
  RefusingNamedLister lister;
  testing::TestPlatform platform;
  platform.lister = &lister;
  auto lines = std::make_shared<testing::RecordingLineSink>();
  platform.sink = lines;
  ScanProgress progress;
  Result<ScanList> walked = walk_held_folder(*held.folder, root, progress, platform);
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(lines->take(), "[" + root + "] walk: 1 directory skipped (access denied)\n");
}

}  // namespace
}  // namespace vorlisk
