// Which file a path names, as the system identifies it: two paths with the same
// identity (hard links, the same folder reached through two indexed locations, a
// symbolic link and its target) lead to one and the same file.
// Paths are taken in their text form (text/text.h) and go to the system as bytes.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace vorlisk {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` leads to (a final symbolic link is followed),
// or the system's error text. Reads metadata only, never content.
Result<FileIdentity> read_file_identity(const std::string& path);

}  // namespace vorlisk
