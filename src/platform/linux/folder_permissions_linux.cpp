// lstat for the owner, group and mode; lgetxattr for the access ACL, whose size
// is asked first and bounded (the kernel keeps an ACL to a few thousand entries).
#include "platform/folder_permissions.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/drive_paths.h"

namespace vorlisk {
namespace {

constexpr size_t MAX_ACL_BYTES = 1 << 16;

class SystemFolderPermissions final : public FolderPermissionReader {
 public:
  std::optional<FolderPermissions> read(const std::string& text_path) const override {
    Result<std::string> local = system_open_path(text_path);
    if (!local.ok()) return std::nullopt;
    const std::string& path = *local;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    FolderPermissions out;
    out.is_folder = S_ISDIR(st.st_mode);
    out.mode = st.st_mode & 07777;
    out.owner = st.st_uid;
    out.group = st.st_gid;
    if (!out.is_folder) return out;
    // The ACL may change between the two calls; ask again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
      ssize_t size = ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
      if (size < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return out;
        return std::nullopt;
      }
      if (static_cast<size_t>(size) > MAX_ACL_BYTES) return std::nullopt;
      std::string bytes(static_cast<size_t>(size), '\0');
      ssize_t got = ::lgetxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
      if (got >= 0) {
        bytes.resize(static_cast<size_t>(got));
        out.access_acl = std::move(bytes);
        return out;
      }
      if (errno == ENODATA) return out;
      if (errno != ERANGE) return std::nullopt;
    }
    return std::nullopt;
  }
};

}  // namespace

const FolderPermissionReader& system_folder_permissions() {
  static const SystemFolderPermissions reader;
  return reader;
}

}  // namespace vorlisk
