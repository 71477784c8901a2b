// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

// Writes `bytes` to `temp_path` (created, or truncated when it exists), flushes it
// to the disk, closes it and renames it over `final_path`, so `final_path` holds
// either its old content or all of `bytes`, never a part. On failure answers the
// system's error text ("No space left on device (os error 28)"); `final_path` is
// then unchanged and `temp_path` may remain.
Status write_file_replacing(const std::string& temp_path, const std::string& final_path,
                            std::string_view bytes);

// The whole content of a file, or the system's error text.
Result<std::string> read_whole_file(const std::string& path);

}  // namespace vorlisk
