// The content hash of a file: SipHash-1-3 with both key halves zero over every
// byte of the file, written as 16 lower-case hexadecimal digits. Used to verify
// duplicates, by the folder audit and by the console's --hash.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "platform/file_access.h"
#include "platform/file_attributes.h"
#include "platform/file_reader.h"

namespace vorlisk {

inline constexpr size_t READ_CHUNK_BYTES = 1u << 20;
inline constexpr uint64_t HASH_PROGRESS_BYTES = 64ull << 20;

inline constexpr const char* ONLINE_ONLY_TEXT =
    "online-only cloud file — its content isn't on this disk; make it available offline to verify it";

// The user text for a failed open or read: not found, access denied, a damaged
// disk, a locked file, or else the error's own text.
std::string friendly_io_error(const IoError& error);

// 16 lower-case hexadecimal digits, zero-padded, most significant first.
std::string hash_text(uint64_t hash);

// Hashes the file at `path`, its attributes read and its bytes opened through
// `platform` (as an index holds the file: a symbolic link on its way, a folder
// swapped since the scan, fails with SWAPPED_FOR_A_LINK rather than hashing
// another file). An online-only placeholder (by its attributes, read without
// following a link) is refused without opening it. A failure after some reads
// answers only the error. `on_progress(total_bytes_read)` is called each time
// another HASH_PROGRESS_BYTES have been read since the last call (so at exactly
// 64, 128, ... MiB with full reads). Safe to call from many threads at once.
Result<std::string> hash_file(const FileAccess& files, const std::string& path,
                              const std::function<void(uint64_t)>& on_progress = {});

}  // namespace vorlisk
