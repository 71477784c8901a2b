// The drives and mounts that `list_volumes` reports: first the NTFS volumes (block
// devices or image files) that the drive map (platform/volume.h) names, by letter,
// then the machine's local and network mounts from the mount table, in table
// order (POSIX roots such as "/" and "/home", which the page scans as folders).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlisk {

// One row of the mount table that list_volumes keeps.
struct MountEntry {
  std::string source;      // device or network path
  std::string mount_point;
  std::string fs_type;
  bool remote = false;     // nfs, cifs, smb3, sshfs and the like
};

// The rows of a /proc/self/mounts text that name a disk-backed or network file
// system, in table order, one per mount point (the first row of a mount point
// wins); octal escapes (\040 for a blank) are decoded. Pseudo file systems (proc,
// sysfs, tmpfs, cgroup, ...) are left out; an overlay counts only as "/".
std::vector<MountEntry> parse_mount_table(std::string_view text);

struct VolumeRow {
  std::string root;   // "C:" for a mapped drive, the mount point for a mount
  std::string label;  // the same text as root
  std::string fs;     // "NTFS" read from the volume's boot sector, the mount's type, "network", or ""
  bool ntfs = false;  // fs equals ntfs ignoring ASCII case
  bool remote = false;
  std::optional<std::string> unc;  // a network mount's source; none otherwise
  std::optional<std::pair<uint64_t, uint64_t>> space;  // (capacity, free) or none
};

// Every row, mapped drives first, then the mounts of /proc/self/mounts. A mapped
// drive whose source cannot be read still gets its row, with fs "" and no space;
// a mapped drive's free space is not known without mounting it, so its space is none.
std::vector<VolumeRow> list_volumes();

// (total bytes, free bytes) of the file system that holds `path`, or none when
// it cannot be read or reports a total of 0.
std::optional<std::pair<uint64_t, uint64_t>> disk_space(const std::string& path);

}  // namespace vorlisk
