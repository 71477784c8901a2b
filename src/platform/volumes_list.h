// The drives and mounts that `list_volumes` reports: first the NTFS volumes (block
// devices or image files) that the drive map (platform/volume.h) names, by letter,
// then the machine's local and network mounts from the mount table, in table
// order (POSIX roots such as "/" and "/home", which the page scans as folders).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/volume.h"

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

struct MountInfoRow;
// The mounts that are offered as disks, from the rows of a mountinfo text, in
// table order: each mounted file system once, by its device and the folder of
// it that is mounted. A mount point shows its last mount (which hides the
// others); a mount of a folder of a file system whose whole (or a folder above)
// is offered already is a second view of it and left out, as is a repeat of the
// same device and folder. Disk-backed and network file systems are offered at
// any depth (an inner mount is a location of its own), tmpfs too unless it
// serves the system's runtime areas (/dev, /run, /sys, /proc); an overlay only
// as "/"; other pseudo file systems never.
std::vector<MountEntry> offered_mounts(const std::vector<MountInfoRow>& rows);

// A file system's space as df shows it: its size, what an ordinary account can
// still write (df's Avail) and what is in use (df's Used: the size less every
// free block). The blocks the file system keeps for root are neither used nor
// available: they are capacity - used - free.
struct DiskSpace {
  uint64_t capacity = 0;
  uint64_t free = 0;
  uint64_t used = 0;
  bool operator==(const DiskSpace&) const = default;
};

// The space of a file system that keeps nothing back: used is what is not free.
DiskSpace space_without_reserve(uint64_t capacity, uint64_t free);

struct VolumeRow {
  std::string root;   // "C:" for a mapped drive, the mount point for a mount
  std::string label;  // the same text as root
  std::string fs;     // "NTFS" read from the volume's boot sector, the mount's type, "network", or ""
  bool ntfs = false;  // fs equals ntfs ignoring ASCII case
  bool remote = false;
  std::optional<std::string> unc;  // a network mount's source; none otherwise
  std::optional<DiskSpace> space;  // none when it cannot be read
};

// How the list learns a mapped NTFS drive's (capacity, free) from the volume's
// own bytes (the $MFT reader's area serves one: mapped_ntfs_space); nothing when
// they cannot be read.
using MappedVolumeSpace = std::function<std::optional<std::pair<uint64_t, uint64_t>>(VolumeReader&)>;

// Every row, mapped drives first, then the mounts of /proc/self/mounts. A mapped
// drive whose source cannot be read still gets its row, with fs "" and no space.
// A mapped NTFS drive's space comes from the mount of its device when it is
// mounted, else from `mapped_space` over the opened volume (none without one).
std::vector<VolumeRow> list_volumes(const MappedVolumeSpace& mapped_space = nullptr);

// The space of the mapped drive `letter`, as list_volumes finds it for
// its row: a letter mapped to a path on a network mount from that path's file
// system; an NTFS device from its mount, else from `mapped_space` over the
// opened volume; none for an unmapped letter or when nothing answers.
std::optional<DiskSpace> mapped_drive_space(char32_t letter, const MappedVolumeSpace& mapped_space);

// The space of the file system that holds `path`, as df computes it from
// statvfs (used: f_blocks - f_bfree; free: f_bavail), or none when it cannot be
// read or reports a total of 0.
std::optional<DiskSpace> disk_space(const std::string& path);

// Whether `path` (absolute and canonical) is the top folder of a file system:
// a mount point whose mount shows the file system's own top ("/" or a mount
// point, not a bind mount of one of its subfolders): only there do a file
// system's capacity and free bytes add up with what lies below the path. False
// when it cannot be read.
bool is_file_system_top(const std::string& path);

}  // namespace vorlisk
