// The volumes and mounts of the machine: the raw volumes behind drive letters,
// the mount table, the ext2/3/4 file systems on block devices, btrfs folders held
// for a read of their tree and the space of
// drives and folders. LinuxVolumeAccess is the real one; a test fakes this
// interface alone (a volume that cannot be opened, a drive with given space).
//
// Every member may be called from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/block_mounts.h"
#include "platform/btrfs_tree.h"
#include "platform/volume.h"
#include "platform/volumes_list.h"

namespace vorlisk {

using SpaceBytes = std::optional<DiskSpace>;

class VolumeAccess {
 public:
  virtual ~VolumeAccess() = default;

  // Raw volumes behind drive letters, with their change journals (the volume
  // handle carries the journal), and the drive map's device path of a letter.
  // A drive is any character; only those the drive map names have a volume.
  virtual VolumeOpenOutcome open_volume(char32_t letter) const = 0;
  virtual std::optional<std::string> drive_device_path(char32_t letter) const = 0;
  // The mount table; the volumes list of the main page (`mapped_space` reads a
  // mapped NTFS drive's space from its bytes); a folder's space; a mapped
  // drive's space, as its row in the volumes list has it.
  virtual std::vector<MountEntry> read_mount_table() const = 0;
  virtual std::vector<VolumeRow> list_volumes(const MappedVolumeSpace& mapped_space) const = 0;
  virtual SpaceBytes disk_space(const std::string& path) const = 0;
  virtual SpaceBytes drive_space(char32_t letter, const MappedVolumeSpace& mapped_space) const = 0;
  // The ext2/3/4 file system on a block device that holds a folder, and its
  // write-out (platform/block_mounts.h).
  virtual std::optional<BlockFileSystem> ext_file_system(const std::string& path) const = 0;
  virtual Status sync_file_system(const std::string& path) const = 0;
  // The folder of a location on btrfs, held for a read of its subvolume's
  // tree (platform/btrfs_tree.h).
  virtual std::optional<Result<std::unique_ptr<BtrfsTree>>> open_btrfs_tree(
      const std::string& path, const std::optional<FileIdentity>& expected) const = 0;
};

// The drive map is the layer's setting VORLISK_DRIVES (platform/volume.h).
class LinuxVolumeAccess : public VolumeAccess {
 public:
  VolumeOpenOutcome open_volume(char32_t letter) const override;
  std::optional<std::string> drive_device_path(char32_t letter) const override;
  std::vector<MountEntry> read_mount_table() const override;
  std::vector<VolumeRow> list_volumes(const MappedVolumeSpace& mapped_space) const override;
  SpaceBytes disk_space(const std::string& path) const override;
  SpaceBytes drive_space(char32_t letter, const MappedVolumeSpace& mapped_space) const override;
  std::optional<BlockFileSystem> ext_file_system(const std::string& path) const override;
  Status sync_file_system(const std::string& path) const override;
  std::optional<Result<std::unique_ptr<BtrfsTree>>> open_btrfs_tree(
      const std::string& path, const std::optional<FileIdentity>& expected) const override;
};

}  // namespace vorlisk
