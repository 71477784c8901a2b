// The mount that holds a location, from mountinfo texts of the kernel's form:
// the longest mount point wins, a later mount on the same point hides the
// earlier one, a bind mount of a sub-folder puts the location below that
// folder, escapes are decoded, and mount points below the location are listed
// relative to it.
#include "platform/block_mounts.h"

#include <gtest/gtest.h>

namespace vorlisk {
namespace {

constexpr std::string_view TABLE =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "30 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "41 22 7:3 / /srv/data rw,relatime shared:20 - ext4 /dev/loop3 rw\n"
    "42 41 0:50 / /srv/data/mnt\\040x rw - tmpfs tmpfs rw\n"
    "43 22 7:4 /photos /srv/pics rw master:3 - ext4 /dev/loop4 rw\n"
    "44 41 7:5 / /srv/data rw - ext2 /dev/loop5 rw\n"
    "garbage line\n";

TEST(BlockMounts, ParsesTheRowsItCanRead) {
  const std::vector<MountInfoRow> rows = parse_mountinfo(TABLE);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].major, 254u);
  EXPECT_EQ(rows[0].fs_type, "ext4");
  EXPECT_EQ(rows[0].source, "/dev/vda");
  EXPECT_EQ(rows[3].mount_point, "/srv/data/mnt x");
  EXPECT_EQ(rows[4].root, "/photos");
}

TEST(BlockMounts, FindsTheMountOfALocation) {
  const std::vector<MountInfoRow> rows = parse_mountinfo(TABLE);
  struct Case {
    std::string_view path;
    std::string_view source;
    std::string_view below;
    std::vector<std::string> mounts_below;
  };
  const std::vector<Case> cases = {
      {"/", "/dev/vda", "/", {"proc", "srv/data", "srv/data/mnt x", "srv/pics", "srv/data"}},
      {"/home/u", "/dev/vda", "/home/u", {}},
      {"/srv/database", "/dev/vda", "/srv/database", {}},
      {"/srv/data", "/dev/loop5", "/", {"mnt x"}},
      {"/srv/data/a/b", "/dev/loop5", "/a/b", {}},
      {"/srv/pics", "/dev/loop4", "/photos", {}},
      {"/srv/pics/2024", "/dev/loop4", "/photos/2024", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    std::optional<MountedLocation> found = mounted_location(rows, c.path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->mount.source, c.source);
    EXPECT_EQ(found->below, c.below);
    EXPECT_EQ(found->mounts_below, c.mounts_below);
  }
  EXPECT_FALSE(mounted_location(rows, "relative/path").has_value());
  EXPECT_FALSE(mounted_location({}, "/").has_value());
}

}  // namespace
}  // namespace vorlisk
