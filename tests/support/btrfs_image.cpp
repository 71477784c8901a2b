/*
 * Runs the external btrfs tools to make an image from a folder, and totals disk use in two ways
 * that a test can compare: from a scan list and from du. Failures of the commands come back as a
 * reason string or an empty optional.
 */
#include "support/btrfs_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_set>

#include "support/ntfs_image.h"

namespace vorlisk::testing {

std::string btrfs_tools_missing() {
  for (const char* tool : {"mkfs.btrfs", "btrfs", "losetup", "du", "chattr", "filefrag"}) {
    if (find_tool(tool).empty()) return std::string(tool) + " is not installed (btrfs-progs, util-linux, e2fsprogs)";
  }
  return "";
}

std::string make_btrfs_image(const std::string& folder, const std::string& image, int mib) {
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + image;
  // The cast comes before the shift because 2048 MiB is already 2^31 bytes, too large for a 32-bit
  // int.
  const bool sized = ftruncate(fd, static_cast<off_t>(mib < 128 ? 128 : mib) << 20) == 0;
  close(fd);
  if (!sized) return "cannot size " + image;
  CommandOutput made = run_command({find_tool("mkfs.btrfs"), "-q", "-f", "--rootdir", folder, image});
  return made.status == 0 ? "" : "mkfs.btrfs failed with status " + std::to_string(made.status);
}

uint64_t on_disk_bytes(const ScanList& list) {
  uint64_t total = 0;
  std::unordered_set<uint64_t> counted;
  for (const ScanSegment& segment : list.segments()) {
    for (const ScanListEntry& e : segment.entries) {
      // Inode 0 is added each time; another number counts only when the set first takes it in.
      if (e.inode == 0 || counted.insert(e.inode).second) total += e.alloc_size;
    }
  }
  return total;
}

std::optional<uint64_t> du_bytes(const std::string& path) {
  CommandOutput du = run_command({find_tool("du"), "-sx", "--block-size=1", path});
  if (du.status != 0 || du.out.empty()) return std::nullopt;
  return std::stoull(du.out);
}

}  // namespace vorlisk::testing
