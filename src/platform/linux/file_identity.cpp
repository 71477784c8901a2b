// stat(2): the device and inode numbers.
#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/drive_paths.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {

Result<FileIdentity> read_file_identity(const std::string& path) {
  Result<std::string> local = system_open_path(path);
  if (!local.ok()) return std::move(local).take_error();
  struct stat st{};
  // Follows links, so a link and its target share one identity, as do hard links. Inode numbers
  // repeat across file systems, hence the device number beside them.
  if (::stat(local->c_str(), &st) != 0) return make_error(os_error_text(errno));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace vorlisk
