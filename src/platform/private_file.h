// A downloaded program written where no other user can reach it before it runs:
// a new folder only this user may enter, holding one new file only this user may
// read, write or run.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

// Makes a folder "{prefix}XXXXXX" (mode 0700) in the system's temporary folder
// ($TMPDIR, else /tmp) and writes `bytes` to a new file `name` in it (mode 0700,
// created exclusively, never through a link), flushed to the disk. Answers the
// file's path. Errors: "failed to create temporary directory", or the system's
// text of the failed file operation (the folder is then removed again).
Result<std::string> write_private_program(std::string_view prefix, std::string_view name, std::string_view bytes);

// Removes a file made by write_private_program and its folder; failures ignored.
void remove_private_program(const std::string& path);


}  // namespace vorlisk
