// The folder is opened one name at a time without following any link
// (platform/folder_no_links.h) and examined through its descriptor: fstat for
// the owner, group and mode, fgetxattr for the access ACL.
#include "platform/folder_permissions.h"

#include "platform/folder_no_links.h"

namespace vorlisk {
namespace {

class SystemFolderPermissions final : public FolderPermissionReader {
 public:
  std::optional<FolderPermissions> read(const std::string& path) const override {
    NoLinksOpen opened = open_folder_no_links(path);
    if (!opened.folder) return std::nullopt;
    return opened.folder->permissions();
  }
};

}  // namespace

const FolderPermissionReader& system_folder_permissions() {
  static const SystemFolderPermissions reader;
  return reader;
}

}  // namespace vorlisk
