// Deletion on a second file system: a tmpfs mounted by the test. The items go to
// that mount's own .Trash-$UID, not to the home trash, and the index follows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "scan/drive_scan.h"
#include "views/support/view_fixture.h"
#include "views/trash_delete.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MountedTrash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vorlisk-trash-mount-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "mnt");
    fs::create_directories(dir / "xdg");
    if (::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      skip_reason = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted = true;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  }
  void TearDown() override {
    if (mounted) {
      if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1); else unsetenv("XDG_DATA_HOME");
      ::umount2((dir / "mnt").c_str(), MNT_DETACH);
    }
    fs::remove_all(dir);
  }
  fs::path dir;
  bool mounted = false;
  std::string skip_reason;
  std::optional<std::string> saved;
};

TEST_F(MountedTrash, ItemsGoToTheMountsTrashAndLeaveTheIndex) {
  if (!mounted) GTEST_SKIP() << skip_reason;
  const fs::path mnt = dir / "mnt";
  fs::create_directories(mnt / "proj" / "sub");
  std::ofstream(mnt / "proj" / "a b.txt") << std::string(100, 'a');
  std::ofstream(mnt / "proj" / "sub" / "b.bin") << std::string(5000, 'b');
  std::ofstream(mnt / "keep.txt") << std::string(7, 'k');
  Harness h;
  ScanProgress progress;
  Result<VolumeIndex> scanned = scan_folder_index(mnt.string(), progress);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  h.add(1, std::move(scanned).value());
  int emptied = 0;
  std::vector<std::string> paths{(mnt / "proj" / "a b.txt").string(), (mnt / "proj" / "sub").string() + "/"};
  Result<uint64_t> count = delete_paths(h.volumes, paths, *real_platform(), [&] { ++emptied; });
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(emptied, 1);

  const fs::path trash = mnt / (".Trash-" + std::to_string(::getuid()));
  EXPECT_FALSE(fs::exists(mnt / "proj" / "a b.txt"));
  EXPECT_EQ(fs::file_size(trash / "files" / "a b.txt"), 100u);
  EXPECT_EQ(fs::file_size(trash / "files" / "sub" / "b.bin"), 5000u);
  EXPECT_FALSE(fs::exists(dir / "xdg" / "Trash" / "files"));
  EXPECT_EQ((fs::status(trash).permissions() & fs::perms::all), fs::perms::owner_all);
  const std::regex info(R"(\[Trash Info\]\nPath=proj/a%20b\.txt\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)");
  EXPECT_TRUE(std::regex_match(slurp(trash / "info" / "a b.txt.trashinfo"), info))
      << slurp(trash / "info" / "a b.txt.trashinfo");
  EXPECT_EQ(slurp(trash / "info" / "sub.trashinfo").substr(0, 27), "[Trash Info]\nPath=proj/sub\n");

  auto volumes = h.volumes.lock();
  const VolumeIndex& index = volumes->at(1);
  EXPECT_EQ(index.files, 1u);
  EXPECT_EQ(index.dirs, 1u);
  struct stat kept{};
  ASSERT_EQ(::stat((mnt / "keep.txt").c_str(), &kept), 0);
  const uint64_t kept_on_disk = static_cast<uint64_t>(kept.st_blocks) * 512;  // what the index counts
  EXPECT_EQ(index.total_bytes, kept_on_disk);
  EXPECT_EQ(index.folder_bytes(ROOT_FRN), kept_on_disk);
  EXPECT_FALSE(find_path_frn(index, (mnt / "proj" / "sub" / "b.bin").string()));
  ASSERT_TRUE(find_path_frn(index, (mnt / "proj").string()));
  EXPECT_EQ(index.folder_bytes(*find_path_frn(index, (mnt / "proj").string())), 0u);
}

}  // namespace
}  // namespace vorlisk
