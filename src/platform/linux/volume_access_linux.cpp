// The volumes and mounts of this machine: each member is the Linux mechanism of its header.
#include "platform/volume_access.h"

#include "platform/mounts.h"
#include "text/text.h"

namespace vorlisk {

// Passes volume and mount queries to the platform's free functions and holds no state. Letters are
// resolved through the drive map, while paths go to the file system calls.
VolumeOpenOutcome LinuxVolumeAccess::open_volume(char32_t letter) const { return open_device_volume(letter); }
std::optional<std::string> LinuxVolumeAccess::drive_device_path(char32_t letter) const {
  return vorlisk::drive_device_path(letter);
}
std::vector<MountEntry> LinuxVolumeAccess::read_mount_table() const { return vorlisk::read_mount_table(); }
std::vector<VolumeRow> LinuxVolumeAccess::list_volumes(const MappedVolumeSpace& mapped_space) const {
  return vorlisk::list_volumes(mapped_space);
}
SpaceBytes LinuxVolumeAccess::disk_space(const std::string& path) const {
  // The free function gives its argument to statvfs unchanged, so the text form is converted to
  // system bytes first.
  return vorlisk::disk_space(to_system_bytes(path));
}
SpaceBytes LinuxVolumeAccess::drive_space(char32_t letter, const MappedVolumeSpace& mapped_space) const {
  // `mapped_space` is called only when the mapped source is neither on a network mount nor itself
  // mounted; if it is empty then, the result is none.
  return mapped_drive_space(letter, mapped_space);
}
std::optional<BlockFileSystem> LinuxVolumeAccess::ext_file_system(const std::string& path) const {
  return ext_file_system_of(path);
}
Status LinuxVolumeAccess::sync_file_system(const std::string& path) const { return vorlisk::sync_file_system(path); }

std::optional<Result<std::unique_ptr<BtrfsTree>>> LinuxVolumeAccess::open_btrfs_tree(
    const std::string& path, const std::optional<FileIdentity>& expected) const {
  return vorlisk::open_btrfs_tree(path, expected);
}

}  // namespace vorlisk
