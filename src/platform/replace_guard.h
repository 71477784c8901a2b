// The check made before the program renames over, replaces or removes a file it
// expects to be its own (a settings or cache file, a log, a stale socket, an
// installed copy): whatever else sits at that path (a device such as /dev/null,
// a folder, a symbolic link, a pipe) is left alone and the operation refused.
// Run as root, a rename onto /dev/null or an unlink of it breaks the machine:
// the next redirection to it makes an ordinary file there.
#pragma once

#include <string>

#include "common/result.h"

namespace vorlisk {

enum class ExpectedFile { regular, socket, folder };

// Ok when nothing is at `path` or it is (itself, a symbolic link not followed) of
// the kind expected; else "refusing to replace {path}: it is {a character
// device|a folder|a symbolic link|...}, not a {regular file|socket|folder}".
Status check_replaceable(const std::string& path, ExpectedFile expected = ExpectedFile::regular);

}  // namespace vorlisk
