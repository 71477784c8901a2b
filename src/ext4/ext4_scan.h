// The EXT4 read of a folder location: when the process runs as root and the
// folder lies on an ext2/3/4 file system mounted from a block device, the file
// system is written out (syncfs) and its device read (ext4/ext4_reader.h)
// instead of walking the folder, in the reader's own process with limits
// (ext4/ext4_process.h). What the reader leaves (an encrypted folder)
// is walked and grafted in; mount points below the location are folders
// without contents, as the file system holds nothing of theirs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "index/scan_list.h"
#include "index/scan_progress.h"
#include "platform/file_identity.h"
#include "platform/platform.h"

namespace vorlisk {

// For a read made on behalf of another account: the folder that was checked,
// which the read must be (else it refuses), and the walk of a folder that the
// reader leaves, by its path below the location, reached from that folder.
struct Ext4CheckedFolder {
  FileIdentity folder;
  std::function<Result<ScanList>(const std::string& below)> walk_below;
};

// Nothing when the read does not apply to `root` (not root, not a POSIX root,
// another file system, no block device behind it); else the entries, or the
// reason the read failed (the caller walks then). Adds to `progress.entries`.
// With `checked`: "{root} changed while it was read" when `root` is no longer
// on the checked folder's file system, or the reader's refusal of another folder.
std::optional<Result<ScanList>> read_ext4_location(std::string_view root, ScanProgress& progress,
                                                   const Platform& platform,
                                                   const std::optional<Ext4CheckedFolder>& checked = std::nullopt);

}  // namespace vorlisk
