// realpath(3) with a buffer of the system's own sizing, so no length limit of
// ours cuts a deep path. Paths go to the system as their bytes and come back
// in the text form of names.
#include "platform/canonical_path.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/path_check.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {

Result<std::string> canonical_path(const std::string& path) {
  // The system would see only the bytes before a NUL: another item.
  if (Status plain = check_path_argument(path); !plain) return std::move(plain).take_error();
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(to_system_bytes(path).c_str(), nullptr), &::free);
  if (!resolved) return make_error("cannot access " + path + " (" + os_error_text(errno) + ")");
  return from_system_bytes(resolved.get());
}

Result<std::string> working_folder() {
  std::unique_ptr<char, decltype(&::free)> folder(::getcwd(nullptr, 0), &::free);
  if (!folder) return make_error("cannot read the working folder (" + os_error_text(errno) + ")");
  return from_system_bytes(folder.get());
}

}  // namespace vorlisk
