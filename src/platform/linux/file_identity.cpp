// stat(2): the device and inode numbers.
#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {

Result<FileIdentity> read_file_identity(const std::string& path) {
  struct stat st{};
  if (::stat(to_system_bytes(path).c_str(), &st) != 0) return make_error(os_error_text(errno));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace vorlisk
