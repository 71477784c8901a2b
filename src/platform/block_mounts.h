// The file system that holds a location, from /proc/self/mountinfo: for the
// scans that read an ext2/3/4 file system from its block device instead of
// walking it. Only a mount of a block device (a disk partition, a loop device)
// counts, never a file: the device is what the kernel itself writes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vorlisk {

// One row of a mountinfo text.
struct MountInfoRow {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;         // the folder of the file system mounted there ("/" all of it)
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// The rows of a mountinfo text in table order, escapes decoded; a row that
// does not parse is left out.
std::vector<MountInfoRow> parse_mountinfo(std::string_view text);

// A location on a mounted file system.
struct MountedLocation {
  MountInfoRow mount;       // the mount that holds it (the last of its mount point)
  std::string below;        // the location inside the file system: the mount's root joined with the rest
  std::vector<std::string> mounts_below;  // mount points strictly below the location, relative ("a/mnt")
};

// The mount that holds the absolute, canonical path `path` by the rows (the
// longest mount point that is the path or a folder above it; of equal ones
// the last, which hides the others), or nothing.
std::optional<MountedLocation> mounted_location(const std::vector<MountInfoRow>& rows, std::string_view path);

// The ext2/3/4 file system of a location, on a block device.
struct BlockFileSystem {
  std::string device;       // path of the block device
  uint64_t device_number = 0;  // its number, which the files on it report as theirs
  std::string fs_type;      // "ext2", "ext3" or "ext4"
  std::string below;
  std::vector<std::string> mounts_below;
  std::string mount_point;  // where the mount that holds the location is
  std::string mount_root;   // the folder of the file system mounted there ("/" all of it)
  // Whether this process may open the device for reading (root may; a member
  // of the helper's group asks the helper).
  bool device_readable = false;
};

// The ext2/3/4 file system that holds the folder `path` (a text-form path)
// when it is mounted from a block device whose number the location itself
// reports; nothing otherwise (another file system type, a file behind it, a
// path that cannot be read).
std::optional<BlockFileSystem> ext_file_system_of(const std::string& path);

// Writes out everything of the file system holding `path` that the kernel still
// holds in memory (syncfs), so that its device shows the sizes of files just written.
Status sync_file_system(const std::string& path);

}  // namespace vorlisk
