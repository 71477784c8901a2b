// Machine queries: the mount table rows that list_volumes keeps, the data folder
// from the XDG variables, file attributes, folder readability and the elevation
// override.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sched.h>
#include <sys/mount.h>

#include "platform/block_mounts.h"
#include "platform/elevation.h"
#include "platform/file_access.h"
#include "platform/mounts.h"
#include "platform/platform.h"
#include "platform/file_attributes.h"
#include "platform/platform_info.h"
#include "platform/user_environment.h"
#include "platform/volume_access.h"
#include "platform/volumes_list.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

TEST(MountTable, KeepsDiskAndNetworkMountsOncePerMountPoint) {
  const char* table =
      "overlay / overlay rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /dev tmpfs rw 0 0\n"
      "/dev/sda1 /home ext4 rw 0 0\n"
      "/dev/sda1 /home ext4 rw 0 0\n"
      "/dev/sdb2 /mnt/My\\040Disk ntfs3 rw 0 0\n"
      "//server/share /mnt/share cifs rw 0 0\n"
      "host:/export /mnt/nfs nfs4 rw 0 0\n"
      "overlay /var/lib/other overlay rw 0 0\n"
      "broken-line-without-fields\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0";
  auto rows = parse_mount_table(table);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].mount_point, "/");
  EXPECT_EQ(rows[1].mount_point, "/home");
  EXPECT_EQ(rows[2].mount_point, "/mnt/My Disk");
  EXPECT_FALSE(rows[2].remote);
  EXPECT_EQ(rows[3].source, "//server/share");
  EXPECT_TRUE(rows[3].remote);
  EXPECT_TRUE(rows[4].remote);
  EXPECT_EQ(rows[4].fs_type, "nfs4");
}

// The disks offered: each mounted file system once by its device and the
// folder of it that is mounted, inner mounts of real file systems and tmpfs
// included, the system's runtime areas and pseudo file systems left out.
TEST(OfferedMounts, EachFileSystemOnceByDeviceAndFolder) {
  const std::string text =
      "21 1 252:0 / / rw - ext4 /dev/vda rw\n"
      "22 21 0:21 / /proc rw - proc proc rw\n"
      "24 21 0:6 / /dev rw - devtmpfs devtmpfs rw\n"
      "26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
      "27 21 0:25 / /run rw - tmpfs tmpfs rw\n"
      "28 27 0:26 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "30 21 252:0 /home/user/shared /srv/shared rw - ext4 /dev/vda rw\n"     // a folder of "/" again
      "31 21 8:1 /data /mnt/data rw - ext4 /dev/sda1 rw\n"                   // a folder of sda1 first...
      "32 21 8:1 / /mnt/whole rw - ext4 /dev/sda1 rw\n"                      // ...then all of it
      "33 21 8:1 /data/deep /mnt/deep rw - ext4 /dev/sda1 rw\n"              // inside what is offered
      "34 21 8:2 /x /mnt/x1 rw - xfs /dev/sda2 rw\n"
      "35 21 8:2 /x /mnt/x2 rw - xfs /dev/sda2 rw\n"                         // the same folder twice
      "36 21 8:2 /y /mnt/y rw - xfs /dev/sda2 rw\n"                          // another folder of it
      "40 21 0:40 / /tmp rw - tmpfs tmpfs rw\n"                              // an inner tmpfs
      "41 40 0:41 / /home/user/ram\\040disk rw - tmpfs tmpfs rw\n"
      "42 21 0:42 / /home/user/ram\\040disk rw - tmpfs tmpfs rw\n"          // hides the one below it
      "43 21 0:43 / /mnt/share rw - cifs //server/share rw\n"
      "44 21 0:44 / /var/lib/box rw - overlay overlay rw\n"
      "45 21 0:45 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "46 21 7:0 / /home/user/mnt rw - ext4 /dev/loop0 rw\n";
  std::vector<std::string> points;
  std::string sources;
  for (const MountEntry& m : offered_mounts(parse_mountinfo(text))) {
    points.push_back(m.mount_point);
    sources += m.source + (m.remote ? "(remote) " : " ");
  }
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/mnt/whole", "/mnt/x1", "/mnt/y", "/tmp", "/home/user/ram disk",
                                              "/mnt/share", "/home/user/mnt"}));
  EXPECT_EQ(sources, "/dev/vda /dev/sda1 /dev/sda2 /dev/sda2 tmpfs tmpfs //server/share(remote) /dev/loop0 ");
}

// The same on this machine's own table, in a mount namespace of the test's:
// a tmpfs mounted inside a folder is offered, a bind mount of a folder of it
// is not.
TEST(OfferedMounts, ListedDisksOfferAnInnerTmpfsOnceNotItsBindMount) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  testing::TempDir base;
  const std::string ram = base.path() + "/ram", view = base.path() + "/view";
  fs::create_directories(ram);
  fs::create_directories(view);
  enum : int { OK, NO_NAMESPACE = 77, BIND_OFFERED = 1, TMPFS_MISSING = 2 };
  const int outcome = testing::run_in_child([&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", ram.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return NO_NAMESPACE;
    }
    fs::create_directories(ram + "/inside");
    if (::mount((ram + "/inside").c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) return NO_NAMESPACE;
    bool tmpfs = false, bind = false;
    for (const VolumeRow& row : list_volumes()) {
      tmpfs = tmpfs || (row.root == ram && row.fs == "tmpfs");
      bind = bind || row.root == view;
    }
    return bind ? BIND_OFFERED : tmpfs ? OK : TMPFS_MISSING;
  });
  if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or tmpfs here";
  EXPECT_EQ(outcome, 0) << "1: the bind mount is offered, 2: the tmpfs is not";
}

// Every mount point of a mountinfo text, pseudo file systems and escaped
// blanks included, and the first one strictly below a folder.
TEST(MountTable, MountPointsBelowAFolder) {
  const std::string text =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "36 22 98:0 /mnt1 /srv/a\\040b/sub rw,noatime master:1 - ext3 /dev/root rw\n"
      "40 22 0:30 / /srv/ab rw - tmpfs tmpfs rw\n"
      "41 22 0:31 / /srv/x rw - tmpfs tmpfs rw\n"
      "broken\n";
  const std::vector<std::string> points = parse_mount_points(text);
  EXPECT_EQ(points, (std::vector<std::string>{"/proc", "/srv/a b/sub", "/srv/ab", "/srv/x"}));
  EXPECT_EQ(mount_point_below(points, "/srv/a b"), std::optional<std::string>("/srv/a b/sub"));
  EXPECT_EQ(mount_point_below(points, "/srv/a b/"), std::optional<std::string>("/srv/a b/sub"));
  EXPECT_EQ(mount_point_below(points, "/srv/a"), std::nullopt) << "whole components only";
  EXPECT_EQ(mount_point_below(points, "/srv/x"), std::nullopt) << "the mount point itself is not below";
  EXPECT_EQ(mount_point_below(points, "/srv"), std::optional<std::string>("/srv/a b/sub"));
  EXPECT_EQ(mount_point_below(points, "/"), std::optional<std::string>("/proc"));
  EXPECT_FALSE(read_mount_points().empty()) << "this process has a mount table";
}

// The file systems that hold no files of the user's are never offered.
TEST(MountTable, LeavesPseudoFileSystemsOut) {
  for (const char* type : {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "debugfs", "tracefs",
                           "securityfs", "pstore", "bpf", "autofs", "fusectl", "configfs", "mqueue", "hugetlbfs",
                           "binfmt_misc", "efivarfs", "nsfs", "rpc_pipefs"}) {
    const std::string table = std::string("none /x/y ") + type + " rw 0 0\n/dev/sda1 /data ext4 rw 0 0\n";
    const std::vector<MountEntry> rows = parse_mount_table(table);
    ASSERT_EQ(rows.size(), 1u) << type;
    EXPECT_EQ(rows[0].mount_point, "/data") << type;
  }
}

// A number of bytes from df(1)'s one-column output for `path`, or none.
std::optional<uint64_t> df_column(const std::string& column, const std::string& path) {
  const std::string cmd = "df -B1 --output=" + column + " '" + path + "' 2>/dev/null | tail -n 1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char line[128] = {};
  const bool read = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!read) return std::nullopt;
  return std::strtoull(line, nullptr, 10);
}

// Free space is what df says is available: the blocks the file system keeps
// for root are not free to the user. The build's own file system is asked
// (other programs may write meanwhile, so df is asked before and after).
TEST(MachineQueries, FreeSpaceIsWhatDfCallsAvailable) {
  const std::string path = fs::current_path().string();
  const std::optional<uint64_t> before = df_column("avail", path);
  const auto ours = disk_space(path);
  const std::optional<uint64_t> after = df_column("avail", path);
  const std::optional<uint64_t> size = df_column("size", path);
  if (!before || !after || !size) GTEST_SKIP() << "df cannot be run here";
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->capacity, *size);
  constexpr uint64_t SLACK = uint64_t{512} << 20;  // what others may write or free meanwhile
  EXPECT_LE(ours->free, std::max(*before, *after) + SLACK);
  EXPECT_GE(ours->free + SLACK, std::min(*before, *after));
}

// Used is df's Used (the size less every free block: the blocks kept for root
// are not in use), and used / (used + available), rounded up, df's Use%. The
// build's file system and / are asked (other programs may write meanwhile, so
// df is asked before and after, and a share that moved is asked again).
TEST(MachineQueries, UsedAndPercentageAreDfs) {
  constexpr uint64_t SLACK = uint64_t{512} << 20;
  for (const std::string& path : {fs::current_path().string(), std::string("/")}) {
    bool compared = false;
    for (int attempt = 0; attempt < 10 && !compared; ++attempt) {
      const std::optional<uint64_t> used_before = df_column("used", path);
      const std::optional<uint64_t> percent_before = df_column("pcent", path);
      const auto ours = disk_space(path);
      const std::optional<uint64_t> percent_after = df_column("pcent", path);
      const std::optional<uint64_t> used_after = df_column("used", path);
      if (!used_before || !used_after || !percent_before || !percent_after) GTEST_SKIP() << "df cannot be run here";
      ASSERT_TRUE(ours.has_value()) << path;
      EXPECT_LE(ours->used, std::max(*used_before, *used_after) + SLACK) << path;
      EXPECT_GE(ours->used + SLACK, std::min(*used_before, *used_after)) << path;
      EXPECT_LE(ours->used + ours->free, ours->capacity) << path;
      if (*percent_before != *percent_after) continue;  // the share moved while df was asked
      const uint64_t shown = ours->used + ours->free;
      EXPECT_EQ(shown == 0 ? 0 : (ours->used * 100 + shown - 1) / shown, *percent_after) << path;
      compared = true;
    }
    EXPECT_TRUE(compared) << path << ": df's share full moved at every try";
  }
}

TEST(MachineQueries, PlatformAnswers) {
  EXPECT_EQ(platform_info().separator, "/");
  EXPECT_EQ(platform_info().os, "linux");
  EXPECT_GT(logical_processor_count(), 0u);
}

TEST(MachineQueries, AttributesAndFolderProbe) {
  testing::TempDir temp;
  fs::path dir = temp.path();
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "file.txt") << "x";
  fs::create_directory_symlink(dir / "empty", dir / "link");
  auto folder = read_file_attributes((dir / "empty").string());
  auto file = read_file_attributes((dir / "file.txt").string());
  auto link = read_file_attributes((dir / "link").string());
  auto missing = read_file_attributes((dir / "nope").string());
  ASSERT_TRUE(folder && file && link);
  EXPECT_TRUE(is_plain_directory(*folder));
  EXPECT_FALSE(*file & ATTR_DIRECTORY);
  EXPECT_TRUE(*link & ATTR_REPARSE_POINT);
  EXPECT_FALSE(is_plain_directory(*link));
  EXPECT_EQ((*file | *folder | *link) & ONLINE_ONLY_ATTRIBUTES, 0u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  EXPECT_TRUE(folder_listable((dir / "empty").string()));
  EXPECT_FALSE(folder_listable((dir / "nope").string()));
  EXPECT_FALSE(folder_listable((dir / "file.txt").string()));
  EXPECT_FALSE(folder_listable(""));
}

TEST(MachineQueries, CloudBitsFromTheStandInAttribute) {
  fs::path dir = fs::temp_directory_path() / ("vorlisk-cloud-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  using namespace std::string_literals;
  const std::pair<std::string, uint32_t> cases[] = {
      // text, as a program or `setfattr -v 4194304` writes it
      {"0x400000", ATTR_RECALL_ON_DATA_ACCESS},
      {"4096", ATTR_OFFLINE},
      {"0x441010", ONLINE_ONLY_ATTRIBUTES},  // the folder bit in the value is not taken
      {"cloud", 0},
      // the raw bytes of setfattr's 0x form, big-endian as typed
      {"\x40\x00\x00"s, ATTR_RECALL_ON_DATA_ACCESS},  // -v 0x400000
      {"\x10\x00"s, ATTR_OFFLINE},                     // -v 0x1000
      {"\x00\x00\x00\x00\x00\x04\x10\x00"s, ATTR_RECALL_ON_OPEN | ATTR_OFFLINE},  // eight bytes
      {"\x00\x00\x00\x00\x00\x00\x04\x10\x00"s, 0},                              // nine: not a number
      {"\x00\x00\x00\x10"s, 0x10 & ONLINE_ONLY_ATTRIBUTES},
  };
  for (const auto& [value, expected] : cases) {
    std::string path = (dir / "placeholder").string();
    std::ofstream(path) << "x";
    if (::setxattr(path.c_str(), CLOUD_ATTRIBUTES_XATTR, value.data(), value.size(), 0) != 0) {
      fs::remove_all(dir);
      GTEST_SKIP() << "no user extended attributes on " << dir;
    }
    auto bits = read_file_attributes(path);
    ASSERT_TRUE(bits);
    EXPECT_EQ(*bits & (ONLINE_ONLY_ATTRIBUTES | ATTR_DIRECTORY), expected) << ::testing::PrintToString(value);
    fs::remove(path);
  }
  fs::remove_all(dir);
}

// The README's own command line, run as written on a real file.
TEST(MachineQueries, TheReadmeCommandMarksAFileOnlineOnly) {
  std::ifstream in(VORLISK_README);
  ASSERT_TRUE(in) << VORLISK_README;
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  size_t at = readme.find("`setfattr ");
  ASSERT_NE(at, std::string::npos) << "the README names its setfattr command";
  size_t end = readme.find('`', at + 1);
  ASSERT_NE(end, std::string::npos);
  std::string command = readme.substr(at + 1, end - at - 1);
  ASSERT_EQ(command.find('\n'), std::string::npos) << "one line to copy: " << command;
  const std::string file_word = " FILE";
  ASSERT_GE(command.size(), file_word.size());
  ASSERT_EQ(command.substr(command.size() - file_word.size()), file_word) << command;
  if (std::system("command -v setfattr >/dev/null 2>&1") != 0) GTEST_SKIP() << "setfattr is missing (Debian package attr)";

  testing::TempDir dir;
  std::string path = dir.file("online only.bin");
  std::ofstream(path) << "content";
  if (::setxattr(path.c_str(), "user.vorlisk.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes on " << dir.path();
  command = command.substr(0, command.size() - file_word.size()) + " '" + path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto bits = read_file_attributes(path);
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits & ONLINE_ONLY_ATTRIBUTES, ATTR_RECALL_ON_DATA_ACCESS) << command;
}

TEST(MachineQueries, ElevationIsTheEffectiveUidAndInjectedThroughThePlatform) {
  EXPECT_EQ(process_is_elevated(), ::geteuid() == 0);
  EXPECT_EQ(real_platform()->environment().is_elevated(), ::geteuid() == 0);
  struct RefusingElevation : LinuxUserEnvironment {
    bool is_elevated() const override { return false; }
  };
  const LinuxPlatform refusing(PlatformSeams{.environment = std::make_shared<RefusingElevation>()});
  EXPECT_FALSE(refusing.environment().is_elevated());
  EXPECT_EQ(refusing.environment().app_config_dir(), real_platform()->environment().app_config_dir())
      << "the rest of the seam is the real one";
  EXPECT_EQ(&refusing.files(), &real_platform()->files()) << "the other seams are the real ones";
  EXPECT_EQ(&refusing.volumes(), &real_platform()->volumes());
}

}  // namespace
}  // namespace vorlisk
