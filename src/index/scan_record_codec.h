// The compact encoding of the two index values that cache files and helper scan
// replies share: a journal position, and one (Frn, ScanRecord) entry, encoded as
// frn, parent_frn, name, flags, size, alloc_size, mtime_ms, where the flags byte
// holds is_dir (bit 0), extra_link (bit 1, a further name of a file counted
// under another name) and unreadable (bit 2, a folder the scan could not list).
#pragma once

#include <optional>
#include <string_view>

#include "codec/codec.h"
#include "index/volume_index.h"
#include "text/text.h"

namespace vorlisk {

// The smallest encoded entry: three u64, an empty name's length, a flags byte, three u64.
inline constexpr size_t SCAN_ENTRY_MIN_BYTES = 49;

inline constexpr uint8_t SCAN_ENTRY_DIR = 1;
inline constexpr uint8_t SCAN_ENTRY_EXTRA_LINK = 2;
inline constexpr uint8_t SCAN_ENTRY_UNREADABLE = 4;
inline constexpr uint8_t SCAN_ENTRY_FLAGS = SCAN_ENTRY_DIR | SCAN_ENTRY_EXTRA_LINK | SCAN_ENTRY_UNREADABLE;

// A tag byte (0 absent; 1 present, then u64 journal id and u64 next USN).
template <class Sink>
void encode_journal_position(Sink& sink, const std::optional<JournalPosition>& position) {
  sink.tag(position.has_value());
  if (position) {
    sink.u64(position->journal_id);
    sink.u64(position->next_usn);
  }
}

// A tag other than 0 or 1, or too few bytes, marks the decoder failed (and answers none).
inline std::optional<JournalPosition> decode_journal_position(Decoder& decoder) {
  if (!decoder.tag()) return std::nullopt;
  JournalPosition position;
  position.journal_id = decoder.u64();
  position.next_usn = decoder.u64();
  if (!decoder.ok()) return std::nullopt;
  return position;
}

// `fields` is a ScanRecord, an IndexRecord or a ScanListEntry: they carry the same fields.
template <class Sink, class Fields>
void encode_scan_entry(Sink& sink, Frn frn, const Fields& fields, std::string_view name) {
  sink.u64(frn);
  sink.u64(fields.parent_frn);
  sink.text(name);
  bool extra_link = false;  // a walk's list entry never is one: the build decides
  if constexpr (requires { fields.extra_link; }) extra_link = fields.extra_link;
  sink.u8(static_cast<uint8_t>((fields.is_dir ? SCAN_ENTRY_DIR : 0) | (extra_link ? SCAN_ENTRY_EXTRA_LINK : 0) |
                               (fields.unreadable ? SCAN_ENTRY_UNREADABLE : 0)));
  sink.u64(fields.size);
  sink.u64(fields.alloc_size);
  sink.i64(fields.mtime_ms);
}
template <class Sink>
void encode_scan_entry(Sink& sink, Frn frn, const ScanRecord& record) {
  encode_scan_entry(sink, frn, record, record.name);
}

// Decodes one entry into `frn` and `record` (its name replaced); false when the
// decoder failed (too few bytes, an unknown flag bit, a name that is not UTF-8).
inline bool decode_scan_entry(Decoder& decoder, Frn& frn, ScanRecord& record) {
  frn = decoder.u64();
  record.parent_frn = decoder.u64();
  size_t name_at = decoder.position();
  std::string_view name = decoder.raw_text();
  if (decoder.ok() && !is_valid_utf8(name)) {
    decoder.fail("invalid UTF-8 in text at byte " + std::to_string(name_at));
  }
  const size_t flags_at = decoder.position();
  const uint8_t flags = decoder.u8();
  if (decoder.ok() && (flags & ~SCAN_ENTRY_FLAGS) != 0) {
    decoder.fail("invalid entry flags " + std::to_string(flags) + " at byte " + std::to_string(flags_at));
  }
  record.is_dir = (flags & SCAN_ENTRY_DIR) != 0;
  record.extra_link = (flags & SCAN_ENTRY_EXTRA_LINK) != 0;
  record.unreadable = (flags & SCAN_ENTRY_UNREADABLE) != 0;
  record.size = decoder.u64();
  record.alloc_size = decoder.u64();
  record.mtime_ms = decoder.i64();
  if (!decoder.ok()) return false;
  record.name.assign(name);
  return true;
}

}  // namespace vorlisk
