// Change-journal enumeration over the volume's journal source: one 1 MiB output
// buffer, reused for every FSCTL_ENUM_USN_DATA call, walked record by record.
// The source's byte count is untrusted too: it is clamped to the buffer.
#include "mft/usn_enum.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/little_endian.h"
#include "text/text.h"

namespace vorlisk {

std::optional<UsnRecord> parse_usn_record_v2(std::span<const uint8_t> bytes) {
  if (bytes.size() < USN_RECORD_V2_MIN_BYTES) return std::nullopt;
  const uint8_t* r = bytes.data();
  uint32_t length = load_le_u32(r);
  // The record's own length, once shown to fit in `bytes`, becomes the limit for the name below,
  // so a name can't reach into the record that follows.
  if (length < USN_RECORD_V2_MIN_BYTES || length > bytes.size()) return std::nullopt;
  if (load_le_u16(r + 4) != 2) return std::nullopt;
  size_t name_length = load_le_u16(r + 56);
  size_t name_offset = load_le_u16(r + 58);
  // Both values are 16-bit and widened to size_t, so the sum can't wrap: at most 65535 + 65535 =
  // 131070.
  if (name_offset + name_length > length) return std::nullopt;
  UsnRecord rec;
  rec.record_length = length;
  rec.frn = load_le_u64(r + 8) & FRN_MASK;
  rec.parent_frn = load_le_u64(r + 16) & FRN_MASK;
  rec.usn = static_cast<int64_t>(load_le_u64(r + 24));
  rec.timestamp = load_le_u64(r + 32);
  rec.reason = load_le_u32(r + 40);
  rec.file_attributes = load_le_u32(r + 52);
  // The name length is in bytes; halving and doubling drops an odd last byte, so 7 becomes 6 and
  // only whole UTF-16 units are decoded.
  rec.name = drive_name_text(
      std::string_view(reinterpret_cast<const char*>(r + name_offset), name_length / 2 * 2));
  return rec;
}

void for_each_usn_record(std::span<const uint8_t> out, const std::function<void(UsnRecord&)>& fn) {
  size_t returned = out.size();
  size_t p = 8;
  while (p + USN_RECORD_V2_MIN_BYTES <= returned) {
    uint32_t length = load_le_u32(out.data() + p);
    // The loop condition keeps p below `returned`, so the subtraction can't underflow; the minimum
    // length also guarantees that p advances.
    if (length < USN_RECORD_V2_MIN_BYTES || length > returned - p) break;
    std::optional<UsnRecord> rec = parse_usn_record_v2(out.subspan(p, length));
    if (rec) fn(*rec);
    // Advances by the length read here, so a record the parser rejected is stepped over too.
    p += length;
  }
}

void add_usn_enum_buffer(std::span<const uint8_t> out, ScanMap& entries) {
  for_each_usn_record(out, [&entries](UsnRecord& rec) {
    entries.insert_or_assign(rec.frn, ScanRecord{rec.parent_frn, std::move(rec.name),
                                                 (rec.file_attributes & USN_FILE_ATTRIBUTE_DIRECTORY) != 0, 0, 0, 0});
  });
}

Result<ScanMap> enum_usn_records(VolumeHandle& volume, char32_t drive, ScanProgress& progress) {
  const std::string letter = utf8_of(drive);
  if (!volume.journal) {
    return make_error(fmt::format("FSCTL_ENUM_USN_DATA failed on {}: (Win32 error {}).", letter,
                                  SYS_ERROR_INVALID_FUNCTION));
  }
  ScanMap entries;
  std::vector<uint8_t> buffer(USN_ENUM_BUFFER_BYTES);
  uint8_t input[24] = {};
  uint64_t start = 0;
  const uint64_t high_usn = 0x7FFFFFFFFFFFFFFFULL;
  for (;;) {
    // Little-endian input: bytes 0-7 hold the start reference, 8-15 stay zero as the low USN, and
    // 16-23 hold the high USN, the largest signed 64-bit value, so no record is filtered out by
    // its USN.
    for (int b = 0; b < 8; ++b) {
      input[b] = static_cast<uint8_t>(start >> (8 * b));
      input[16 + b] = static_cast<uint8_t>(high_usn >> (8 * b));
    }
    ControlOutcome got = volume.journal->enum_data(input, buffer);
    if (!got.ok()) {
      // End of file is how the enumeration normally finishes; other errors discard the entries
      // gathered so far.
      if (got.error == SYS_ERROR_HANDLE_EOF) return entries;
      if (got.error == SYS_ERROR_ACCESS_DENIED) {
        return make_error(fmt::format("Access denied enumerating {}: — run as administrator.", letter));
      }
      return make_error(fmt::format("FSCTL_ENUM_USN_DATA failed on {}: (Win32 error {}).", letter, got.error));
    }
    size_t returned = std::min(got.bytes, buffer.size());
    if (returned < 8) return entries;
    // The next start is passed back whole, without the mask applied to record numbers, and must be
    // taken before the next call overwrites the buffer.
    start = load_le_u64(buffer.data());
    add_usn_enum_buffer(std::span<const uint8_t>(buffer.data(), returned), entries);
    progress.entries.store(entries.size(), std::memory_order_relaxed);
  }
}

}  // namespace vorlisk
