/*
 * Looks up disk space only if the root's form allows it: a POSIX root must top its file system,
 * while "C:" passes and "C:\Data" gives nothing.
 */
#include "views/listing_space.h"

#include <string>

#include "common/path_style.h"
#include "platform/volumes_list.h"
#include "scan/scan_root.h"

namespace vorlisk {

std::optional<DiskSpace> listing_space(const VolumeAccess& volumes, std::string_view root) {
  const PathStyle style = PathStyle::of_root(root);
  if (style.is_posix()) {
    if (!is_file_system_top(std::string(root))) return std::nullopt;
  } else if (root.size() > 2 && root[1] == ':') {
    return std::nullopt;  // a folder on a drive
  }
  return disk_space(volumes, root);
}

}  // namespace vorlisk
