// A tree deeper than the system's path limit is walked whole (each folder is
// opened relative to its parent), and the walk leaves no descriptor open.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/recording_sink.h"
#include "support/test_platform.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

// Each level adds a slash and a 200-byte name, so 24 levels give 24 * 201 = 4824 bytes, past
// Linux's PATH_MAX of 4096. The name itself must stay within the 255 bytes a single name may have,
// so depth has to supply the length.
constexpr int LEVELS = 24;
const std::string LONG_NAME(200, 'd');

size_t open_descriptors() {
  size_t n = 0;
  // The iterator's own descriptor on /proc/self/fd is counted as well. It is there in both calls,
  // so comparing two results is still exact.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Removes everything below the open folder `fd` without full paths.
void remove_below(int fd) {
  // closedir also closes the descriptor that fdopendir was given. Handing it a duplicate keeps
  // `fd` open for the openat and unlinkat calls and leaves closing it to the caller.
  DIR* dir = fdopendir(dup(fd));
  ASSERT_NE(dir, nullptr);
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    if (d->d_type == DT_DIR) {
      int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      ASSERT_GE(sub, 0);
      // A folder can only be unlinked once it is empty, so its contents go first. One descriptor
      // and one DIR stay open for each level on the way down.
      remove_below(sub);
      close(sub);
      ASSERT_EQ(unlinkat(fd, name.c_str(), AT_REMOVEDIR), 0);
    } else {
      ASSERT_EQ(unlinkat(fd, name.c_str(), 0), 0);
    }
  }
  closedir(dir);
}

TEST(DeepTree, FoldersPastThePathLimitAreListed) {
  char tmpl[] = "/tmp/vorlisk-deep-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The loop closes `fd` at each step down, so this duplicate is the handle that cleanup starts
  // from.
  const int root_fd = dup(fd);
  size_t path_length = root.size();
  for (int level = 0; level < LEVELS; ++level) {
    ASSERT_EQ(mkdirat(fd, LONG_NAME.c_str(), 0755), 0) << level;
    int file = openat(fd, ("f" + std::to_string(level)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "abc", 3), 3);
    close(file);
    int next = openat(fd, LONG_NAME.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
    path_length += 1 + LONG_NAME.size();
  }
  close(fd);
  // Without this check a shorter tree would let the test pass without ever crossing the limit.
  ASSERT_GT(path_length, static_cast<size_t>(PATH_MAX));

  const size_t descriptors = open_descriptors();
  auto lines = std::make_shared<testing::RecordingLineSink>();
  ScanProgress progress;
  testing::TestPlatform platform;
  platform.sink = lines;
  Result<ScanList> listed = walk_tree(root, progress, platform);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(lines->take(), "");
  std::optional<ScanMap> walked = to_scan_map(std::move(*listed));
  EXPECT_EQ(walked->size(), 2u * LEVELS) << "every level's folder and file";
  // Each level's file hangs below the folder of the level above, down to the bottom.
  size_t files = 0;
  for (const auto& [frn, rec] : *walked) {
    if (rec.is_dir) continue;
    ++files;
    EXPECT_EQ(rec.size, 3u) << rec.name;
    Frn up = rec.parent_frn;
    int depth = 0;
    // The number of folders climbed must equal the number in the file's name: f0 lies in the root
    // and climbs none, f2 climbs two. A file attached to the wrong level fails here even when the
    // totals are right.
    while (up != ROOT_FRN) {
      auto it = walked->find(up);
      ASSERT_NE(it, walked->end());
      EXPECT_EQ(it->second.name, LONG_NAME);
      up = it->second.parent_frn;
      ++depth;
    }
    EXPECT_EQ("f" + std::to_string(depth), rec.name);
  }
  EXPECT_EQ(files, static_cast<size_t>(LEVELS));
  EXPECT_EQ(open_descriptors(), descriptors) << "the walk closed every folder";

  // rmdir takes only an empty folder, and the bottom cannot be reached by a full path, hence the
  // descent by descriptor first.
  remove_below(root_fd);
  close(root_fd);
  rmdir(root.c_str());
}

}  // namespace
}  // namespace vorlisk
