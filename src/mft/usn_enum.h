// Change-journal enumeration: the fallback scan of a volume whose $MFT could not
// be read. The file system lists every file record (FSCTL_ENUM_USN_DATA) as
// USN_RECORD_V2 entries; this yields names, parents and the folder flag only,
// with sizes and times 0. The bytes are parsed here, whatever journal source the
// volume handle carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "index/scan_progress.h"
#include "index/volume_index.h"
#include "platform/volume.h"

namespace vorlisk {

inline constexpr size_t USN_ENUM_BUFFER_BYTES = 1024 * 1024;
inline constexpr size_t USN_RECORD_V2_MIN_BYTES = 60;
inline constexpr uint32_t USN_FILE_ATTRIBUTE_DIRECTORY = 0x10;

// The fields of one USN_RECORD_V2 (the name decoded from UTF-16, an unpaired
// surrogate as U+FFFD).
struct UsnRecord {
  uint32_t record_length = 0;
  uint64_t frn = 0;         // low 48 bits of FileReferenceNumber
  uint64_t parent_frn = 0;  // low 48 bits of ParentFileReferenceNumber
  int64_t usn = 0;
  uint64_t timestamp = 0;   // FILETIME
  uint32_t reason = 0;
  uint32_t file_attributes = 0;
  std::string name;
};

// The record at the start of `bytes`: nothing when its version is not 2, its
// length is below 60 or beyond `bytes`, or its name lies outside the record.
std::optional<UsnRecord> parse_usn_record_v2(std::span<const uint8_t> bytes);

// Walks the records of one journal control's output (`out` as returned: a u64,
// then packed records from offset 8), calling `fn` for each USN_RECORD_V2 in
// order. A record shorter than 60 bytes or running past the end stops the walk;
// a record of another version or with its name outside the record is passed
// over and the walk goes on after it.
void for_each_usn_record(std::span<const uint8_t> out, const std::function<void(UsnRecord&)>& fn);

// Adds the records of one FSCTL_ENUM_USN_DATA output (`out` as returned: the
// u64 next start, then records from offset 8) to `entries`; a later record of
// the same Frn replaces the earlier. A record shorter than 60 bytes or running
// past the end stops the walk of this buffer; a record of another version or
// with its name outside the record is passed over.
void add_usn_enum_buffer(std::span<const uint8_t> out, ScanMap& entries);

// Enumerates every file record of an open volume through its journal source.
// `letter` is used only in messages. Stores the number of entries into
// progress.entries once per buffer; touches nothing else. Errors:
// "Access denied enumerating {}: — run as administrator." and
// "FSCTL_ENUM_USN_DATA failed on {}: (Win32 error {})." (the letter). An empty
// result is not an error.
Result<ScanMap> enum_usn_records(VolumeHandle& volume, char32_t letter, ScanProgress& progress);

}  // namespace vorlisk
