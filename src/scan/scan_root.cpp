/*
 * Turns typed text into the root of a scan and looks up the disk space and network target behind a
 * location. Normalizing works on the text alone; folder_scan_root checks and expands its input
 * first, passes it through that step, and asks the file system only about POSIX results. Nothing
 * is kept between calls, and system access goes through the interfaces passed in.
 */
#include "scan/scan_root.h"

#include <fmt/format.h>

#include "common/path_check.h"
#include "common/path_style.h"
#include "mft/ntfs_space.h"
#include "platform/file_access.h"
#include "platform/mounts.h"
#include "platform/platform.h"
#include "platform/volume_access.h"
#include "platform/volumes_list.h"
#include "text/text.h"

namespace vorlisk {

Result<std::string> normalize_scan_path(std::string_view path) {
  const std::string_view root = trim_typed_path(path);
  if (!root.empty()) return std::string(root);
  // Only separators: the POSIX root when the text starts as one.
  if (PathStyle::of_root(trim_white_space(path)).is_posix()) return std::string(1, PathStyle::posix().separator());
  return make_error("empty path");
}

namespace {

// A drive ("C:", "d:\\Data") or a share ("\\\\srv\\share", "//srv/share").
bool drive_or_share(std::string_view root) {
  const bool letter = root.size() >= 2 && root[1] == ':' &&
                      ((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z'));
  const bool share = root.size() >= 2 && (root[0] == '\\' || root[0] == '/') && (root[1] == '\\' || root[1] == '/');
  return letter || share;
}

}  // namespace

Result<std::string> folder_scan_root(std::string_view typed, const FileAccess& files,
                                     const std::optional<std::string>& home) {
  if (Status plain = check_path_argument(typed); !plain) return std::move(plain).take_error();
  const std::string_view text = trim_white_space(typed);
  // Declared outside the branch because typed becomes a view into it and is read after the branch
  // ends.
  std::string expanded;
  if (text == "~" || text.starts_with("~/")) {
    if (!home || home->empty() || home->front() != '/') return make_error(fmt::format("cannot expand {}: HOME is not set", text));
    // Dropping only the tilde keeps the slash: "~/docs" with home "/home/u" gives "/home/u/docs".
    // A form such as "~name/docs" is not expanded.
    expanded = *home + std::string(text.substr(1));
    typed = expanded;
  }
  Result<std::string> root = normalize_scan_path(typed);
  if (!root) return root;
  if (!PathStyle::of_root(*root).is_posix()) {
    if (!drive_or_share(*root)) return make_error(fmt::format("{}: not an absolute path", text));
    return root;
  }
  return files.canonical_path(*root);
}

std::optional<DiskSpace> disk_space(const VolumeAccess& volumes, std::string_view root) {
  const PathStyle style = PathStyle::of_root(root);
  const std::string path = style.joined(root, "");
  std::optional<DiskSpace> space;
  // The path must continue with a separator after the colon, so "D:\Data" is asked about as drive
  // D, while a share takes the general query.
  const bool on_drive = !style.is_posix() && path.size() >= 3 && path[1] == ':' && style.is_separator(path[2]) &&
                        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (on_drive) {
    space = volumes.drive_space(static_cast<unsigned char>(path[0]), mapped_ntfs_space);
  } else {
    space = volumes.disk_space(path);
  }
  // A zero capacity counts as unknown, so callers never receive a total of 0.
  if (space && space->capacity == 0) return std::nullopt;
  return space;
}

std::optional<std::string> network_drive_target(const VolumeAccess& volumes, char32_t letter) {
  // A letter without a device path ends here, before the mount table is read.
  std::optional<std::string> mapped = volumes.drive_device_path(letter);
  if (!mapped) return std::nullopt;
  return network_target_of(*mapped, volumes.read_mount_table());
}

}  // namespace vorlisk
