// Drive letters come from the drive map; mounts from /proc/self/mounts with
// statvfs for their sizes. The file-system name of a mapped volume is read from
// its boot sector's OEM field, as the volume itself reports it; its space from
// its mount, or from the volume through the caller's reader.
#include "platform/volumes_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "platform/block_mounts.h"
#include "platform/mounts.h"
#include "platform/volume.h"
#include "text/text.h"

namespace vorlisk {

namespace {

constexpr std::array<std::string_view, 9> REMOTE_TYPES = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "9p", "afs"};
// "fuse": a FUSE driver over a file, as ntfs-3g mounts an image.
constexpr std::array<std::string_view, 20> DISK_TYPES = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3",
    "fuseblk", "fuse", "f2fs", "zfs", "jfs", "reiserfs", "hfsplus", "udf", "iso9660", "bcachefs"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string boot_sector_fs_name(const std::string& source) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the caller
  if (fd < 0) return "";
  char oem[8];
  ssize_t n = ::pread(fd, oem, sizeof oem, 3);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof oem)) return "";
  std::string_view name(oem, sizeof oem);
  if (name == "NTFS    ") return "NTFS";
  return "";
}

// A mounted device reports its space through its mount (which also counts what
// the file system has not written back yet); an unmounted one is read.
std::optional<DiskSpace> mapped_drive_space(char32_t letter, const std::string& source,
                                            const std::vector<MountEntry>& mounts,
                                            const MappedVolumeSpace& mapped_space) {
  for (const MountEntry& mount : mounts) {
    if (mount.source == source) return disk_space(mount.mount_point);
  }
  if (!mapped_space) return std::nullopt;
  VolumeOpenOutcome opened = open_device_volume(letter);
  if (!opened.volume || !opened.volume->reader) return std::nullopt;
  const std::optional<std::pair<uint64_t, uint64_t>> read = mapped_space(*opened.volume->reader);
  if (!read) return std::nullopt;
  return space_without_reserve(read->first, read->second);
}

std::string read_mountinfo_text() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view fields[3];
    size_t count = 0;
    while (count < 3) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty()) break;
      size_t sp = line.find(' ');
      fields[count++] = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
    }
    if (count < 3) continue;
    MountEntry entry{unescape_mount_field(fields[0]), unescape_mount_field(fields[1]), std::string(fields[2]), false};
    if (entry.mount_point.empty() || entry.mount_point.front() != '/') continue;
    entry.remote = contains(REMOTE_TYPES, entry.fs_type);
    bool disk = contains(DISK_TYPES, entry.fs_type) || (entry.fs_type == "overlay" && entry.mount_point == "/");
    if (!disk && !entry.remote) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const MountEntry& e) { return e.mount_point == entry.mount_point; });
    if (!seen) out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// Whether the path lies in one of the system's runtime areas, whose tmpfs
// mounts hold no files of the user's.
bool in_runtime_area(std::string_view path) {
  for (std::string_view area : {"/dev", "/run", "/sys", "/proc"}) {
    if (path.starts_with(area) && (path.size() == area.size() || path[area.size()] == '/')) return true;
  }
  return false;
}

// Whether the folder `outer` of a file system is `inner` or a folder above it.
bool holds_folder(std::string_view outer, std::string_view inner) {
  if (outer == "/" || outer == inner) return true;
  return inner.starts_with(outer) && inner.size() > outer.size() && inner[outer.size()] == '/';
}

}  // namespace

std::vector<MountEntry> offered_mounts(const std::vector<MountInfoRow>& rows) {
  // The last mount of each mount point is the one that can be seen there.
  std::vector<const MountInfoRow*> visible;
  for (const MountInfoRow& row : rows) {
    if (row.mount_point.empty() || row.mount_point.front() != '/') continue;
    auto same_point = std::find_if(visible.begin(), visible.end(),
                                   [&](const MountInfoRow* v) { return v->mount_point == row.mount_point; });
    if (same_point != visible.end()) {
      *same_point = &row;
    } else {
      visible.push_back(&row);
    }
  }
  const auto offered_type = [](const MountInfoRow& row) {
    if (contains(REMOTE_TYPES, row.fs_type) || contains(DISK_TYPES, row.fs_type)) return true;
    if (row.fs_type == "overlay") return row.mount_point == "/";
    return row.fs_type == "tmpfs" && !in_runtime_area(row.mount_point);
  };
  std::vector<const MountInfoRow*> kept;
  for (const MountInfoRow* row : visible) {
    if (offered_type(*row)) kept.push_back(row);
  }
  std::vector<MountEntry> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    const MountInfoRow& row = *kept[i];
    bool second_view = false;
    for (size_t j = 0; j < kept.size() && !second_view; ++j) {
      const MountInfoRow& other = *kept[j];
      if (j == i || other.major != row.major || other.minor != row.minor) continue;
      // The same folder twice: the first is offered; a folder inside another
      // that is offered: the outer one.
      second_view = other.root == row.root ? j < i : holds_folder(other.root, row.root);
    }
    if (second_view) continue;
    out.push_back(MountEntry{row.source, row.mount_point, row.fs_type, contains(REMOTE_TYPES, row.fs_type)});
  }
  return out;
}

DiskSpace space_without_reserve(uint64_t capacity, uint64_t free) {
  return DiskSpace{capacity, free, capacity > free ? capacity - free : 0};
}

std::optional<DiskSpace> disk_space(const std::string& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  if (total == 0) return std::nullopt;
  // As df: free is what an ordinary account can still write, used what is
  // not free at all; the blocks kept for root are neither.
  const uint64_t blocks_free = std::min<uint64_t>(vfs.f_bfree, vfs.f_blocks);
  const uint64_t available = std::min<uint64_t>(vfs.f_bavail, blocks_free);
  return DiskSpace{total, available * unit, (static_cast<uint64_t>(vfs.f_blocks) - blocks_free) * unit};
}

bool is_file_system_top(const std::string& text_path) {
  const std::string path = to_system_bytes(text_path);
  struct stat self{};
  if (::stat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  const std::string text = read_mountinfo_text();
  // The mount that holds the path must sit on the path itself and show the
  // whole file system: a bind mount of a subfolder shows only that folder, and
  // a folder that is no mount point is a part of its file system.
  const std::optional<MountedLocation> location = mounted_location(parse_mountinfo(text), path);
  if (!location) return false;
  const MountInfoRow& mount = location->mount;
  return mount.mount_point == path && mount.root == "/" && makedev(mount.major, mount.minor) == self.st_dev;
}

std::optional<DiskSpace> mapped_drive_space(char32_t letter, const MappedVolumeSpace& mapped_space) {
  const std::optional<std::string> source = drive_device_path(letter);
  if (!source) return std::nullopt;
  const std::vector<MountEntry> mounts = read_mount_table();
  if (network_target_of(*source, mounts)) return disk_space(*source);
  return mapped_drive_space(letter, *source, mounts, mapped_space);
}

std::vector<VolumeRow> list_volumes(const MappedVolumeSpace& mapped_space) {
  std::vector<VolumeRow> rows;
  const std::vector<MountEntry> mounts = read_mount_table();
  for (char letter : mapped_drive_letters()) {
    VolumeRow row;
    row.root = std::string(1, letter) + ":";
    row.label = row.root;
    auto source = drive_device_path(letter);
    // A letter mapped to a path on a network mount is that platform's mapped
    // network drive.
    if (auto target = source ? network_target_of(*source, mounts) : std::nullopt) {
      row.fs = "network";
      row.remote = true;
      row.unc = std::move(target);
      row.space = disk_space(*source);
    } else {
      row.fs = source ? boot_sector_fs_name(*source) : "";
      row.ntfs = ascii_iequals(row.fs, "ntfs");
      if (row.ntfs) row.space = mapped_drive_space(letter, *source, mounts, mapped_space);
    }
    rows.push_back(std::move(row));
  }
  for (const MountEntry& mount : offered_mounts(parse_mountinfo(read_mountinfo_text()))) {
    struct stat st{};
    // Bind mounts of single files (a container's /etc/hosts) are no folders to scan.
    if (::stat(mount.mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    VolumeRow row;
    row.root = mount.mount_point;
    row.label = row.root;
    if (mount.remote) {
      row.fs = "network";
      row.remote = true;
      row.unc = network_path_of_source(mount.source);
    } else {
      row.fs = mount.fs_type;
      row.ntfs = ascii_iequals(row.fs, "ntfs");
    }
    row.space = disk_space(mount.mount_point);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vorlisk
