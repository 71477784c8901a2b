// The canonical form of a path of this machine, as the file system resolves it:
// every ".", "..", repeated separator and symbolic link on the way resolved, so
// that one folder has one spelling. A POSIX root is made canonical with it
// before it is compared with the indexed roots or stored.
#pragma once

#include <string>

#include "common/result.h"

namespace vorlisk {

// The canonical absolute path of the existing item `path` (an absolute POSIX
// path; a final symbolic link is resolved too). Error "cannot access {path}
// ({system's reason})" when the item or a folder on its way is missing or
// cannot be searched; NUL_IN_PATH_TEXT for a path that holds a NUL.
Result<std::string> canonical_path(const std::string& path);

// The absolute path of the process's working folder, as the system has it.
Result<std::string> working_folder();

}  // namespace vorlisk
