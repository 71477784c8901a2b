// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/aligned_buffer.h"
#include "common/result.h"

namespace vorlisk {

// Writes `bytes` to `temp_path` (created, or truncated when it exists), flushes it
// to the disk, closes it and renames it over `final_path`, so `final_path` holds
// either its old content or all of `bytes`, never a part. On failure answers the
// system's error text ("No space left on device (os error 28)"); `final_path` is
// then unchanged and `temp_path` is removed once this write has opened it.
Status write_file_replacing(const std::string& temp_path, const std::string& final_path,
                            std::string_view bytes);
// The same, the new file given exactly the permission bits `mode` (no umask)
// before it is renamed into place.
Status write_file_replacing(const std::string& temp_path, const std::string& final_path,
                            std::string_view bytes, uint32_t mode);

// The whole content of the regular file `path` (a symbolic link is followed), or
// an error text: the system's, "not a regular file" for anything else (a FIFO,
// a device such as /dev/zero, a socket, a folder), which could block the reader
// or never end, and "file larger than {} bytes" when it holds more than
// `max_bytes`, however it grows while it is read. The open never waits.
Result<std::string> read_whole_file(const std::string& path, uint64_t max_bytes);
// The same into a page-aligned buffer, which the system fills several times
// faster than one that starts inside a page: for large files read whole.
Result<AlignedBytes> read_whole_file_aligned(const std::string& path, uint64_t max_bytes);

}  // namespace vorlisk
