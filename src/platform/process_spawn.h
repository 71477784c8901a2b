// Starting programs without waiting for them: a successor of this program, or
// the elevation helper. Arguments are passed as a vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace vorlisk {

// The full path of the running executable.
Result<std::string> current_executable_path();

// Starts `program` (a path, or a name looked up in PATH) with `args` (not
// counting the program itself), inheriting the standard handles; does not wait.
// The error is the system's text.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vorlisk
