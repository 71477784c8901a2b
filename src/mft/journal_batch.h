// Reading the change journal of a live volume: where it stands (one
// FSCTL_QUERY_USN_JOURNAL call), and one FSCTL_READ_USN_JOURNAL call
// from a cursor into a caller-owned buffer, the walk of the USN_RECORD_V2 records
// it returns, their classification into raw changes, and the advance of the
// cursor; then the completion of each change with the file's size and time, read
// by opening the file by its record number.
//
// The bytes the journal source returns are untrusted: the returned count is
// clamped to the buffer, and every record is bounded by it (mft/usn_enum.h walks
// them). Nothing here is shared; one thread owns the cursor, the buffer and the
// volume handle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "index/journal_change.h"
#include "index/volume_index.h"
#include "platform/volume.h"

namespace vorlisk {

inline constexpr size_t JOURNAL_READ_BUFFER_BYTES = 65'536;
inline constexpr size_t READ_USN_JOURNAL_DATA_BYTES = 40;

inline constexpr uint32_t USN_REASON_DATA_OVERWRITE = 0x1;
inline constexpr uint32_t USN_REASON_DATA_EXTEND = 0x2;
inline constexpr uint32_t USN_REASON_DATA_TRUNCATION = 0x4;
inline constexpr uint32_t USN_REASON_FILE_CREATE = 0x100;
inline constexpr uint32_t USN_REASON_FILE_DELETE = 0x200;
inline constexpr uint32_t USN_REASON_RENAME_NEW_NAME = 0x2000;
inline constexpr uint32_t USN_REASON_BASIC_INFO_CHANGE = 0x8000;

// One classified journal record, before its size and time are known.
struct RawDelete {
  Frn frn = 0;
  bool operator==(const RawDelete&) const = default;
};
struct RawUpsert {
  std::string name;
  Frn frn = 0;
  Frn parent_frn = 0;
  bool is_dir = false;
  bool operator==(const RawUpsert&) const = default;
};
struct RawModified {
  Frn frn = 0;
  bool operator==(const RawModified&) const = default;
};
using RawJournalChange = std::variant<RawDelete, RawUpsert, RawModified>;

// The 40-byte READ_USN_JOURNAL_DATA_V0 of one read: StartUsn = cursor, every
// reason, only records written at the last close, wait for one byte, the journal.
std::array<uint8_t, READ_USN_JOURNAL_DATA_BYTES> read_journal_request(uint64_t cursor, uint64_t journal_id);

// The changes of one read's output (`out` as returned). With fewer than 8 bytes
// there is nothing and `cursor` stays; otherwise `cursor` becomes the u64 in the
// first 8 bytes before any record is looked at. Records are classified in order
// (delete; else create or new name; else a data change of a file; else nothing).
std::vector<RawJournalChange> parse_journal_batch(std::span<const uint8_t> out, uint64_t& cursor);

// The journal position from the output of a journal query (UsnJournalID at 0,
// NextUsn at 16): present only when the query succeeded with at least 24 bytes.
std::optional<JournalPosition> query_journal_position(VolumeHandle& volume);

// One journal read of `volume` from `cursor` into `buffer`, parsed as above.
// Error: "journal read failed (Win32 error {})"; the cursor is then unchanged.
Result<std::vector<RawJournalChange>> read_journal_batch(VolumeHandle& volume, uint64_t journal_id, uint64_t& cursor,
                                                         std::span<uint8_t> buffer);

// The size and time of a file opened by id: size 0 when reported below 1, time
// in ms since 1970 (0 when the FILETIME is 0). None when the file cannot be
// opened or its size not read.
struct FileStat {
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  bool operator==(const FileStat&) const = default;
};
std::optional<FileStat> resolve_file_by_id(VolumeHandle& volume, Frn frn);
// FILETIME (100 ns since 1601) to ms since 1970, truncated toward zero; 0 for 0.
int64_t filetime_to_unix_ms(uint64_t filetime);

// Completes the raw changes in order: deletes and folders as they are, files
// with their size and time (an Upsert of a file that cannot be opened keeps size
// and time 0, a Modified of one is left out).
std::vector<JournalChange> resolve_journal_changes(std::vector<RawJournalChange>&& raw, VolumeHandle& volume);

}  // namespace vorlisk
