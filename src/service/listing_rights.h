// Whether an account could list a folder with a plain walk, decided as the
// kernel decides it, so that what the root helper hands a member is what that
// member would have found by walking: the right to search every folder from
// "/" down to the folder, and to read and search the folder itself (the walk
// opens it, then examines each entry relative to it). Each right is weighed as
// the kernel weighs one access: the owner gets the owner bits alone; else,
// where the folder has a POSIX access ACL and its group bits (the ACL's mask)
// are not empty, the ACL (a named user entry, else the owning group's and the
// named groups' entries that match one of the account's groups, each limited
// by the mask, else the other entry); else the group bits for a member of the
// owning group, the other bits for the rest. Root may list everything.
//
// A path is taken as the walk has it: absolute, without "." or "..". A
// symbolic link on the way, an entry that is not a folder, one that cannot be
// examined and an ACL that does not decode are all answered "may not", so an
// answer never gives more than the kernel would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/volume_index.h"
#include "platform/accounts.h"
#include "platform/folder_permissions.h"

namespace vorlisk {

// One entry of a POSIX ACL as the extended attribute stores it.
struct AclEntry {
  uint16_t tag = 0;   // ACL_ENTRY_* below
  uint16_t perm = 0;  // bits 4 read, 2 write, 1 search
  uint32_t id = 0;    // the uid or gid of a named entry
  bool operator==(const AclEntry&) const = default;
};
inline constexpr uint16_t ACL_ENTRY_USER_OBJ = 0x01;
inline constexpr uint16_t ACL_ENTRY_USER = 0x02;
inline constexpr uint16_t ACL_ENTRY_GROUP_OBJ = 0x04;
inline constexpr uint16_t ACL_ENTRY_GROUP = 0x08;
inline constexpr uint16_t ACL_ENTRY_MASK = 0x10;
inline constexpr uint16_t ACL_ENTRY_OTHER = 0x20;

// The entries of system.posix_acl_access bytes: a version 2 header of 4 bytes,
// then 8 bytes an entry (tag, perm, id, little-endian), every tag known and
// exactly one each of the owner, owning group and other entries. Nothing when
// the bytes are anything else.
std::optional<std::vector<AclEntry>> decode_access_acl(std::string_view bytes);

// Access bits asked for one check.
inline constexpr unsigned ACCESS_READ = 4;
inline constexpr unsigned ACCESS_SEARCH = 1;

// Whether `account` gets every bit of `want` on an entry with `permissions`
// (one kernel permission check; root is not special here).
bool access_granted(const FolderPermissions& permissions, const AccountGroups& account, unsigned want);

// The answers for one account during one request (a scan, a batch of changes):
// each folder is examined once, and the folders on the way are shared between
// the questions. Not for use by two threads at once.
class ListingRights {
 public:
  explicit ListingRights(AccountGroups account,
                         const FolderPermissionReader& reader = system_folder_permissions());

  bool may_list(std::string_view folder_path);

 private:
  // Whether the account may reach `path` and search it (its contents may be
  // looked up by name).
  bool may_pass(const std::string& path);
  std::optional<FolderPermissions> examine(const std::string& path);

  AccountGroups account_;
  const FolderPermissionReader& reader_;
  std::unordered_map<std::string, bool> passable_;
  std::unordered_map<std::string, bool> listable_;
  std::optional<std::pair<std::string, std::optional<FolderPermissions>>> last_examined_;
};

// Keeps of a scan of the folder `root` (its entries' names in text form, the
// root's entries with parent ROOT_FRN) what the account of `rights` could list
// with a plain walk: an entry stays when the folder holding it may be listed;
// a folder that may not be listed stays marked unreadable, without anything
// below it. False, with the scan emptied, when `root` itself may not be listed.
bool keep_listable(ScanMap& scan, std::string_view root, ListingRights& rights);

}  // namespace vorlisk
