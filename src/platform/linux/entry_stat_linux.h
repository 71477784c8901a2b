// One entry described as the Linux folder lister describes the entries of a
// listing (same statx fields, same link and mount-point rules), for the change
// feed's reads of single entries.
#pragma once

#include <optional>
#include <string>

#include "platform/dir_listing.h"

namespace vorlisk::linux_layer {

// `folder` and `name` are system bytes; the answer's `name` is empty. None
// when the folder cannot be opened or the entry not stat()ed.
std::optional<DirEntryView> stat_entry_as_listed(const std::string& folder, const std::string& name);
// The same in the folder open as `folder_fd`.
std::optional<DirEntryView> stat_entry_in(int folder_fd, const std::string& name);

}  // namespace vorlisk::linux_layer
