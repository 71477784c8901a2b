// The capacity and free space of an index root: which platform question each
// root style asks (with fakes), and the real answers for a mapped NTFS image
// (figures from ntfscluster) and for a folder of this machine (statvfs).
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "platform/platform.h"
#include "platform/volume_access.h"
#include "scan/scan_root.h"
#include "support/drive_map.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

using Space = std::optional<DiskSpace>;

TEST(RootSpace, EachRootStyleAsksItsVolume) {
  struct Case {
    const char* root;
    std::string asked;  // "drive X" or "path P"
    Space answer;
  };
  const Case cases[] = {
      {"C:", "drive C", Space({100, 40})},
      {"d:\\Data", "drive d", Space({100, 40})},
      {"E:/x", "drive E", Space({100, 40})},
      {"/srv/data", "path /srv/data/", Space({100, 40})},
      {"/", "path /", Space({100, 40})},
      {"\\\\srv\\share", "path \\\\srv\\share\\", Space({100, 40})},
      {"1:", "path 1:\\", Space({100, 40})},  // no drive letter: asked as a path
      {"Z:", "drive Z", std::nullopt},        // the volume reports a capacity of 0
      {"/gone", "path /gone/", std::nullopt},  // unreachable
  };
  // Says which space was asked for.
  struct Asking final : LinuxVolumeAccess {
    mutable std::string asked;
    bool zero = false;
    Space drive_space(char32_t letter, const MappedVolumeSpace& mapped) const override {
      asked = "drive " + std::string(1, static_cast<char>(letter));
      EXPECT_TRUE(static_cast<bool>(mapped)) << "an unmounted volume is read";
      return zero ? Space({0, 0}) : Space({100, 40});
    }
    Space disk_space(const std::string& path) const override {
      asked = "path " + path;
      return path == "/gone/" ? std::nullopt : Space({100, 40});
    }
  };
  for (const Case& c : cases) {
    Asking platform;
    platform.zero = std::string_view(c.root) == "Z:";
    EXPECT_EQ(disk_space(platform, c.root), c.answer) << c.root;
    EXPECT_EQ(platform.asked, c.asked) << c.root;
  }
}

TEST(RootSpace, RealFolderAndMappedNtfsImage) {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(tmp.c_str(), &vfs), 0);
  const Space folder = disk_space(real_platform()->volumes(), tmp);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->capacity, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_FALSE(disk_space(real_platform()->volumes(), "/no/such/folder/anywhere"));

  std::string missing = testing::ntfs_image_tools_missing();
  if (missing.empty() && testing::find_tool("ntfscluster").empty()) missing = "ntfscluster not installed";
  if (!missing.empty()) GTEST_SKIP() << missing;
  testing::TempDir dir;
  const std::string image = dir.file("space.img");
  ASSERT_EQ(testing::make_ntfs_image(image, 16), "");
  const std::string info = testing::run_command({testing::find_tool("ntfscluster"), "-f", "-i", image}).out;
  auto number = [&info](const std::string& name) -> uint64_t {
    size_t at = info.find(name);
    at = at == std::string::npos ? at : info.find(':', at);
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + 1));
  };
  const Space expected(space_without_reserve(number("bytes per volume"), number("bytes of free space")));
  ASSERT_GT(expected->capacity, 0u) << info;
  testing::set_drive_map("N=" + image);
  EXPECT_EQ(disk_space(real_platform()->volumes(), "N:"), expected);
  EXPECT_EQ(disk_space(real_platform()->volumes(), "n:\\Data\\x"), expected);
  EXPECT_FALSE(disk_space(real_platform()->volumes(), "M:"));  // not mapped
  testing::set_drive_map(std::nullopt);
}

}  // namespace
}  // namespace vorlisk
