// Small-file operations of the application log and the settings: append a line,
// read a size, move a file aside, remove one, make a folder (whole-file reads and
// replacing writes are in platform/durable_file.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

// Appends `bytes` with one write at the end of the file (created when missing);
// concurrent appenders, also of other processes, never interleave within it.
Status append_to_file(const std::string& path, std::string_view bytes);

// The size of the file, or none when its metadata cannot be read.
std::optional<uint64_t> file_size(const std::string& path);

// Renames `from` to `to`, replacing `to`.
Status rename_file(const std::string& from, const std::string& to);

// Removes the file (never a folder); a missing file is success.
Status remove_file(const std::string& path);

// Creates the folder with every missing parent; an existing folder is success.
Status create_folders(const std::string& path);

}  // namespace vorlisk
