#include "views/location_space.h"

#include <string>

#include "platform/volumes_list.h"

namespace vorlisk {

SpaceQuery location_space_query(DriveSpace drive_space) {
  return [drive_space = std::move(drive_space)](std::string_view root)
             -> std::optional<std::pair<uint64_t, uint64_t>> {
    const bool drive = root.size() == 2 && root[1] == ':' &&
                       ((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z'));
    if (drive) {
      if (!drive_space) return std::nullopt;
      return drive_space(root[0]);
    }
    // A folder deeper in a file system gets no figures: the rest of the disk
    // would show as its "hidden" space and dwarf the folder's own content.
    const std::string path(root);
    if (!is_file_system_top(path)) return std::nullopt;
    return disk_space(path);
  };
}

}  // namespace vorlisk
