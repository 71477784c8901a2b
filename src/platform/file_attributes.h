// File attributes in the program's terms (the attribute bits of an NTFS file),
// read for a path without following a final symbolic link, and the readability
// probe of a folder.
// Paths are taken in their text form (text/text.h) and go to the system as bytes.
//
// On Linux a folder maps to ATTR_DIRECTORY and a symbolic link to
// ATTR_REPARSE_POINT (a name surrogate). Linux has no cloud placeholders, so the
// user extended attribute CLOUD_ATTRIBUTES_XATTR stands in for them: its value, a
// number, contributes its online-only bits (and only those). The number is text
// (decimal or 0x-hexadecimal digits, every byte printable) or the raw big-endian
// bytes that `setfattr -v 0x...` stores, at most 8 of them. Tests install a fake
// platform (Platform::read_file_attributes) to exercise the online-only rules
// without touching files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace vorlisk {

inline constexpr uint32_t ATTR_READONLY = 0x1;
inline constexpr uint32_t ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t ATTR_REPARSE_POINT = 0x400;
inline constexpr uint32_t ATTR_OFFLINE = 0x1000;
inline constexpr uint32_t ATTR_RECALL_ON_OPEN = 0x40000;
inline constexpr uint32_t ATTR_RECALL_ON_DATA_ACCESS = 0x400000;
// A placeholder whose content is not on this disk: never read it.
inline constexpr uint32_t ONLINE_ONLY_ATTRIBUTES = ATTR_OFFLINE | ATTR_RECALL_ON_OPEN | ATTR_RECALL_ON_DATA_ACCESS;

// The extended attribute that marks a file's content as online-only here, e.g.
// setfattr -n user.vorlisk.attributes -v 0x400000 FILE.
inline constexpr const char* CLOUD_ATTRIBUTES_XATTR = "user.vorlisk.attributes";

// The attribute bits of `path` itself (a final symbolic link is not followed), or
// the system's error text ("No such file or directory (os error 2)").
Result<uint32_t> read_file_attributes(const std::string& path);

// Whether the attributes name a folder that a walk may enter: the folder bit set
// and no reparse point (a symbolic link to a folder is not entered).
inline bool is_plain_directory(uint32_t attributes) {
  return (attributes & ATTR_DIRECTORY) != 0 && (attributes & ATTR_REPARSE_POINT) == 0;
}

// The size and last write of `path` itself (a final symbolic link is not
// followed: a link answers its own), or the system's error text.
struct OwnSizeAndTime {
  uint64_t size = 0;
  int64_t mtime_ms = 0;  // ms since 1970 UTC, truncated toward zero
};
Result<OwnSizeAndTime> read_own_size_and_time(const std::string& path);


// Whether the folder can be listed now (an empty folder counts as listable); false
// for an empty text, a missing folder, a file, a denied or unreachable folder.
bool folder_listable(const std::string& path);

}  // namespace vorlisk
