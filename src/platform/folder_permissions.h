// What the kernel weighs when it decides whether an account may search or read
// a folder: its type, owner, group, mode bits and POSIX access ACL, read
// without following a symbolic link anywhere on the path. Paths come in their
// text form (text/text.h) and go to the system as bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlisk {

struct FolderPermissions {
  bool is_folder = false;  // a folder (a symbolic link is not one)
  uint32_t mode = 0;       // the permission bits (07777)
  uint32_t owner = 0;
  uint32_t group = 0;
  // The bytes of the extended attribute system.posix_acl_access as the system
  // hands them out, unchecked; none when the entry has no access ACL.
  std::optional<std::string> access_acl;
};

class FolderPermissionReader {
 public:
  virtual ~FolderPermissionReader() = default;
  // Nothing when the path cannot be examined (missing, not a folder, a link on
  // the way, refused, an ACL that cannot be read whole).
  virtual std::optional<FolderPermissions> read(const std::string& path) const = 0;
};

// The reader of this machine's file systems (platform/folder_no_links.h).
const FolderPermissionReader& system_folder_permissions();

}  // namespace vorlisk
