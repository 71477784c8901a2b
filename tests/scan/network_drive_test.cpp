// Mapped network drives on this platform: a drive whose mapped path lies on a
// network mount of the mount table, and that mount's source as a network path.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/drive_map.h"
#include "platform/mounts.h"
#include "platform/volume.h"
#include "scan/scan_root.h"

namespace vorlisk {
namespace {

TEST(NetworkDrive, TargetOfAMappedPath) {
  const std::vector<MountEntry> mounts = parse_mount_table(
      "/dev/sda1 / ext4 rw 0 0\n"
      "//srv/share /mnt/share cifs rw 0 0\n"
      "//srv/my\\040docs /mnt/my\\040docs cifs rw 0 0\n"
      "nas:/export/home /mnt/nas nfs4 rw 0 0\n"
      "me@box:/data /mnt/ssh fuse.sshfs rw 0 0\n"
      "/dev/sdb1 /mnt/sharex ext4 rw 0 0\n"
      "weird /mnt/weird nfs rw 0 0\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/mnt/share", "\\\\srv\\share"},
      {"/mnt/share/", "\\\\srv\\share"},
      {"/mnt/share/sub/x", "\\\\srv\\share\\sub\\x"},
      {"/mnt/my docs/a", "\\\\srv\\my docs\\a"},
      {"/mnt/sharex/y", ""},  // a local disk whose mount point merely starts alike
      {"/mnt/nas", "\\\\nas\\export\\home"},
      {"/mnt/ssh/a", "\\\\box\\data\\a"},
      {"/mnt/weird", ""},  // a source that names no server
      {"/home/user", ""},
      {"relative", ""},
  };
  for (const auto& [path, expected] : cases) {
    std::optional<std::string> target = network_target_of(path, mounts);
    EXPECT_EQ(target.value_or(""), expected) << path;
  }
}

TEST(NetworkDrive, UnmappedOrLocalLettersHaveNoTarget) {
  testing::set_drive_map("Q=/");
  EXPECT_FALSE(network_drive_target(real_platform()->volumes(), 'Q').has_value());
  EXPECT_FALSE(network_drive_target(real_platform()->volumes(), 'R').has_value());
  testing::set_drive_map(std::nullopt);
}

}  // namespace
}  // namespace vorlisk
