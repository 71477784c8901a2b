// The capacity and free space that the folder listing reports at a location's
// root. A drive root ("C:") is an NTFS volume mapped to a device or image file:
// its figures come from the volume itself, through `drive_space`; a root that
// is the top of a file system (a mount point or "/") from that file system
// (statvfs through the platform layer); any other folder gets none, since the
// file system's figures would not add up with the folder's own bytes.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "views/view_context.h"

namespace vorlisk {

// (total bytes, free bytes) of the NTFS volume of a drive letter, or none.
using DriveSpace = std::function<std::optional<std::pair<uint64_t, uint64_t>>(char letter)>;

// `drive_space` may be empty: drives then report no figures.
SpaceQuery location_space_query(DriveSpace drive_space);

}  // namespace vorlisk
