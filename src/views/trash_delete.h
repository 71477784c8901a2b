// `delete_paths`: the collected files and folders go to the trash, and every
// index is brought in line without a rescan: the moved entries and everything
// below them are marked deleted, and each location's counts and folder totals
// are recomputed.
//
// Nothing is ever deleted for good. Each POSIX path is taken as the move sees
// it: its folder resolved through symbolic links and "..", the final name as
// given (a final link goes itself); that path is moved and taken out of the
// indexes. The whole request is refused, with nothing moved, when any path
// holds a NUL character, is not absolute, holds a wildcard ("*", "?") under a
// Windows root (in POSIX names they are plain characters), lies outside every
// indexed location (by its text, and as resolved), or is a location's root or
// holds one (that goes by removing the location). A path that cannot be moved
// to the trash (a mount point, a folder holding one, a device, a socket or a
// FIFO are never moved) stays where it is, is named in the reply, and leaves
// its index entry alone. A path that resolves like an earlier one of the
// request, names the same entry (the same folder by device and inode, the same
// name: one file given through two locations), or lies below a folder that
// went to the trash earlier in it, counts as moved.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"
#include "views/space_view.h"

namespace vorlisk {

// The refusal of a request whose paths are not all plain absolute paths (a
// POSIX path, "X:\" or "X:/" and more, or "\\server\share..."; no NUL, no
// wildcard under a Windows root), or nothing.
Status check_delete_paths(std::span<const std::string> paths);

// Marks the entries the paths name in this location, and everything below them,
// deleted (a location's root itself is never marked; remove_subtrees moves the
// counters and totals). Answers how many paths named an entry here (a path given twice
// counts twice). Path components are matched with the full Unicode lower-case
// of both sides; the root part folding ASCII letters only.
uint64_t remove_paths_from_index(VolumeIndex& index, std::span<const std::string> paths);

// The command: resolve and check (the location tests under the volumes lock),
// move each resolved path to the platform's trash (no lock held meanwhile),
// then under the volumes lock update every location with the paths that moved
// and call `empty_results` (which takes the results lock inside the volumes
// lock). Answers the count of remove_paths_from_index over all locations; when
// some paths could not be moved, an error naming them (after the index update
// for those that moved).
Result<uint64_t> delete_paths(Guarded<VolumeMap>& volumes, std::span<const std::string> paths,
                              const Platform& platform, const std::function<void()>& empty_results);

}  // namespace vorlisk
