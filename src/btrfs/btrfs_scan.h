// The BTRFS read of a folder location: when the process runs as root and the
// folder lies on btrfs, its subvolume's tree is searched (the key range split
// over several threads, platform/btrfs_tree.h) instead of walking the folder,
// and the items parsed in the reader's own process with limits
// (btrfs/btrfs_process.h). What the system decides is asked through the held
// folder: whether a link is a folder, the last write of a mount point or a
// subvolume below (each a folder without contents, as the walk keeps it).
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "index/scan_list.h"
#include "index/scan_progress.h"
#include "platform/file_identity.h"
#include "platform/platform.h"

namespace vorlisk {

// Nothing when the read does not apply to `root` (not root, not a POSIX root,
// not a folder on btrfs); else the entries, or the reason the read failed (the
// caller walks then). Adds to `progress.entries`. With `checked` (a read for
// another account): "{root} changed while it was read" when the folder found
// at `root` is not that one.
std::optional<Result<ScanList>> read_btrfs_location(std::string_view root, ScanProgress& progress,
                                                    const Platform& platform,
                                                    const std::optional<FileIdentity>& checked = std::nullopt);

}  // namespace vorlisk
