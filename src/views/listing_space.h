// The capacity and free space that the folder listing shows beside an index root.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/volume_access.h"

namespace vorlisk {

// The volume's space (platform/volumes_list.h) when the root is a whole volume (a drive
// "C:", a share, "/" or a mount point; disk_space, scan/scan_root.h), nothing
// for a folder inside a volume, whose rest would otherwise show as its hidden
// space and dwarf its own bytes.
std::optional<DiskSpace> listing_space(const VolumeAccess& volumes, std::string_view root);

}  // namespace vorlisk
