// The mountinfo of this process's own mount namespace; the device confirmed by
// stat: the location's device number must be the mount's, and the device path a
// block device of that number.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/block_mounts.h"
#include "text/text.h"

namespace vorlisk {
namespace {

bool is_block_device_of(const std::string& path, dev_t number) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == number;
}

// Root in a container may be kept from a disk's device node (a device cgroup
// answers EPERM); such a file system is walked like any other, without a
// failed read first.
bool can_read_device(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

std::optional<BlockFileSystem> ext_file_system_of(const std::string& path) {
  const std::string bytes = to_system_bytes(path);
  struct stat st;
  if (stat(bytes.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<MountedLocation> location = mounted_location(parse_mountinfo(text), bytes);
  if (!location) return std::nullopt;
  const MountInfoRow& mount = location->mount;
  if (mount.fs_type != "ext2" && mount.fs_type != "ext3" && mount.fs_type != "ext4") return std::nullopt;
  const dev_t number = makedev(mount.major, mount.minor);
  if (st.st_dev != number) return std::nullopt;
  BlockFileSystem found;
  if (is_block_device_of(mount.source, number)) {
    found.device = mount.source;
  } else {
    const std::string by_number = "/dev/block/" + std::to_string(mount.major) + ":" + std::to_string(mount.minor);
    if (!is_block_device_of(by_number, number)) return std::nullopt;
    found.device = by_number;
  }
  found.device_number = number;
  found.device_readable = can_read_device(found.device);
  found.device = from_system_bytes(found.device);
  found.fs_type = mount.fs_type;
  found.below = from_system_bytes(location->below);
  found.mount_point = from_system_bytes(mount.mount_point);
  found.mount_root = from_system_bytes(mount.root);
  for (const std::string& below : location->mounts_below) found.mounts_below.push_back(from_system_bytes(below));
  return found;
}

Status sync_file_system(const std::string& path) {
  const int fd = open(to_system_bytes(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error("cannot open " + path + ": " + std::strerror(errno));
  const int synced = syncfs(fd);
  const int err = errno;
  close(fd);
  if (synced != 0) return make_error("cannot write out the file system of " + path + ": " + std::strerror(err));
  return {};
}

}  // namespace vorlisk
