// Journal batches: request, parse, classification, resolution. The record walk
// and the record parser are the journal enumeration's (mft/usn_enum.h), so both
// readers apply the same bounds to the same layout.
#include "mft/journal_batch.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/little_endian.h"
#include "mft/usn_enum.h"

namespace vorlisk {
namespace {

// Shifting fixes the byte order as little-endian whatever the host's: 0x01020304 is stored as 04
// 03 02 01.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// USN_REASON_BASIC_INFO_CHANGE is not among these, so a record with that reason alone produces no
// change.
constexpr uint32_t DATA_REASONS = USN_REASON_DATA_OVERWRITE | USN_REASON_DATA_EXTEND | USN_REASON_DATA_TRUNCATION;
// The 11,644,473,600 seconds from 1601 to 1970, in units of 100 ns.
constexpr int64_t FILETIME_UNIX_EPOCH = 116'444'736'000'000'000LL;
constexpr size_t JOURNAL_QUERY_BYTES = 80;
// NextUsn occupies bytes 16 to 23, so 24 bytes are the least that contain it.
constexpr size_t JOURNAL_QUERY_MIN_BYTES = 24;

}  // namespace

std::optional<JournalPosition> query_journal_position(VolumeHandle& volume) {
  if (!volume.journal) return std::nullopt;
  std::array<uint8_t, JOURNAL_QUERY_BYTES> out{};
  ControlOutcome q = volume.journal->query(out);
  // Without the length check, a short reply would leave zeros from the initialised array to be
  // taken for a real position.
  if (!q.ok() || q.bytes < JOURNAL_QUERY_MIN_BYTES) return std::nullopt;
  return JournalPosition{load_le_u64(out.data()), load_le_u64(out.data() + 16)};
}

std::array<uint8_t, READ_USN_JOURNAL_DATA_BYTES> read_journal_request(uint64_t cursor, uint64_t journal_id) {
  std::array<uint8_t, READ_USN_JOURNAL_DATA_BYTES> in{};
  put_u64(in.data(), cursor);           // StartUsn
  put_u32(in.data() + 8, 0xFFFFFFFFu);  // ReasonMask: every reason
  put_u32(in.data() + 12, 1);           // ReturnOnlyOnClose
  put_u64(in.data() + 16, 1);           // Timeout
  put_u64(in.data() + 24, 1);           // BytesToWaitFor
  put_u64(in.data() + 32, journal_id);  // UsnJournalID
  return in;
}

// An output of exactly 8 bytes yields no changes but still moves the cursor.
std::vector<RawJournalChange> parse_journal_batch(std::span<const uint8_t> out, uint64_t& cursor) {
  std::vector<RawJournalChange> changes;
  if (out.size() < 8) return changes;
  cursor = load_le_u64(out.data());
  for_each_usn_record(out, [&changes](UsnRecord& rec) {
    bool is_dir = (rec.file_attributes & USN_FILE_ATTRIBUTE_DIRECTORY) != 0;
    // One record can carry several reasons, so the order of the tests decides. A file created and
    // deleted before its last close (0x300) becomes only a delete, as there is nothing left to
    // open.
    if (rec.reason & USN_REASON_FILE_DELETE) {
      changes.emplace_back(RawDelete{rec.frn});
    } else if (rec.reason & (USN_REASON_FILE_CREATE | USN_REASON_RENAME_NEW_NAME)) {
      // Create plus data change (0x102) needs no extra RawModified: resolving the upsert reads the
      // size and time anyway.
      changes.emplace_back(RawUpsert{std::move(rec.name), rec.frn, rec.parent_frn, is_dir});
    } else if (!is_dir && (rec.reason & DATA_REASONS)) {
      changes.emplace_back(RawModified{rec.frn});
    }
  });
  return changes;
}

// A missing journal source is reported in the same form as a failed call, so callers handle one
// kind of error. The cursor moves only in the parse, after a successful read.
Result<std::vector<RawJournalChange>> read_journal_batch(VolumeHandle& volume, uint64_t journal_id, uint64_t& cursor,
                                                         std::span<uint8_t> buffer) {
  if (!volume.journal) {
    return make_error(fmt::format("journal read failed (Win32 error {})", SYS_ERROR_INVALID_FUNCTION));
  }
  auto request = read_journal_request(cursor, journal_id);
  ControlOutcome got = volume.journal->read_journal(request, buffer);
  if (!got.ok()) return make_error(fmt::format("journal read failed (Win32 error {})", got.error));
  return parse_journal_batch(buffer.first(std::min(got.bytes, buffer.size())), cursor);
}

// One second after the epoch gives 10,000,000 / 10,000 = 1000; times before 1970 come out
// negative. Zero is handled first, or an unset time would become a date in 1601.
int64_t filetime_to_unix_ms(uint64_t filetime) {
  if (filetime == 0) return 0;
  // Subtracted as two's-complement 64-bit values (wrapping, never overflowing),
  // then divided as a signed count.
  return static_cast<int64_t>(filetime - static_cast<uint64_t>(FILETIME_UNIX_EPOCH)) / 10'000;
}

// The mask applies only to the id used for opening; the resolved change keeps the number from the
// raw change.
std::optional<FileStat> resolve_file_by_id(VolumeHandle& volume, Frn frn) {
  if (!volume.files) return std::nullopt;
  std::optional<FileIdAttributes> got = volume.files->read_by_id(frn & FRN_MASK);
  if (!got || !got->size) return std::nullopt;
  // A negative size must become 0 before the cast, which would turn it into a huge unsigned value.
  return FileStat{*got->size < 1 ? 0 : static_cast<uint64_t>(*got->size), filetime_to_unix_ms(got->last_write_filetime)};
}

// Sizes and times are those at the moment of resolving, not of the journal record, so two changes
// of one file in a batch may carry the same values. Names are moved out of `raw`.
std::vector<JournalChange> resolve_journal_changes(std::vector<RawJournalChange>&& raw, VolumeHandle& volume) {
  std::vector<JournalChange> out;
  out.reserve(raw.size());
  for (RawJournalChange& change : raw) {
    if (auto* d = std::get_if<RawDelete>(&change)) {
      out.emplace_back(JournalDelete{d->frn});
    } else if (auto* u = std::get_if<RawUpsert>(&change)) {
      FileStat stat;
      // A failed open keeps the upsert because its name and parent come from the journal and are
      // still needed; folders are not opened at all.
      if (!u->is_dir) stat = resolve_file_by_id(volume, u->frn).value_or(FileStat{});
      // A negative time keeps its two's-complement bits in the unsigned field: -1 is stored as
      // 2^64 − 1.
      out.emplace_back(JournalUpsert{u->frn, u->parent_frn, std::move(u->name), u->is_dir, stat.size,
                                     static_cast<uint64_t>(stat.mtime_ms)});
    } else if (auto* m = std::get_if<RawModified>(&change)) {
      // Emitting a change without a stat would replace known values with zeros, so it is dropped.
      if (std::optional<FileStat> stat = resolve_file_by_id(volume, m->frn)) {
        out.emplace_back(JournalModified{m->frn, stat->size, static_cast<uint64_t>(stat->mtime_ms)});
      }
    }
  }
  return out;
}

}  // namespace vorlisk
