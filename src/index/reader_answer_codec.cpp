// A reader's answer of a million entries takes a single thread a quarter of a
// second to decode. The entries' bounds are found first by one pass that reads
// only the name lengths; the pieces between them are then decoded by several
// threads, each into a list of its own, and the lists spliced in order. Any
// piece that fails sends the whole list through the one-thread decode, so a
// damaged answer is refused with the same text either way.
#include "index/reader_answer_codec.h"

#include <algorithm>
#include <atomic>

#include "common/little_endian.h"
#include "index/parallel.h"

namespace vorlisk {
namespace {

// Fewer entries than this in a piece cost more in threads than they save.
constexpr uint64_t MIN_PIECE_ENTRIES = 32768;
constexpr uint64_t MAX_PIECES = 64;
// Where an entry's name length lies: after its number and its parent's.
constexpr size_t NAME_LENGTH_AT = 16;

enum class EntryTaken { Added, DecoderFailed, Damaged };

EntryTaken decode_entry(Decoder& d, ScanRecord& record, ScanList& entries, bool unreadable_allowed) {
  Frn frn = 0;
  if (!decode_scan_entry(d, frn, record)) return EntryTaken::DecoderFailed;
  if (frn < 100 || record.name.empty() || record.name.size() > READER_NAME_TEXT_MAX || record.extra_link ||
      (record.unreadable && !unreadable_allowed)) {
    return EntryTaken::Damaged;
  }
  ScanListEntry fields;
  fields.frn = frn;
  fields.parent_frn = record.parent_frn;
  fields.is_dir = record.is_dir ? 1 : 0;
  fields.unreadable = record.unreadable ? 1 : 0;
  fields.size = record.size;
  fields.alloc_size = record.alloc_size;
  fields.mtime_ms = record.mtime_ms;
  (void)entries.add_with(fields, [&](std::string& names) { names.append(record.name); });
  return EntryTaken::Added;
}

std::optional<Error> decode_in_one_thread(Decoder& d, uint64_t count, ScanList& entries, bool unreadable_allowed) {
  ScanRecord record;
  for (uint64_t i = 0; i < count && d.ok(); ++i) {
    const EntryTaken taken = decode_entry(d, record, entries, unreadable_allowed);
    if (taken == EntryTaken::Damaged) return reader_answer_damaged("entry " + std::to_string(i));
    if (taken == EntryTaken::DecoderFailed) break;
  }
  return std::nullopt;
}

// The offsets in `bytes` at which every piece of `per_piece` entries starts,
// and the end of the last; empty when the lengths do not fit the bytes.
std::vector<size_t> piece_bounds(std::string_view bytes, uint64_t count, uint64_t per_piece) {
  std::vector<size_t> bounds;
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (i % per_piece == 0) bounds.push_back(at);
    if (bytes.size() - at < SCAN_ENTRY_MIN_BYTES) return {};
    const uint64_t name_length = load_le_bytes(bytes.data() + at + NAME_LENGTH_AT, 8);
    if (name_length > bytes.size() - at - SCAN_ENTRY_MIN_BYTES) return {};
    at += SCAN_ENTRY_MIN_BYTES + static_cast<size_t>(name_length);
  }
  bounds.push_back(at);
  return bounds;
}

}  // namespace

std::optional<Error> decode_reader_entries(Decoder& d, ScanList& entries, bool unreadable_allowed) {
  const uint64_t count = d.count(SCAN_ENTRY_MIN_BYTES);
  if (!d.ok() || count < 2 * MIN_PIECE_ENTRIES) return decode_in_one_thread(d, count, entries, unreadable_allowed);
  const uint64_t per_piece = std::max(MIN_PIECE_ENTRIES, (count + MAX_PIECES - 1) / MAX_PIECES);
  const std::string_view bytes = d.rest();
  const std::vector<size_t> bounds = piece_bounds(bytes, count, per_piece);
  if (bounds.empty()) return decode_in_one_thread(d, count, entries, unreadable_allowed);

  const size_t pieces = bounds.size() - 1;
  std::vector<ScanList> lists(pieces);
  std::atomic<bool> refused{false};
  index_detail::parallel_tasks(pieces, true, [&](size_t p) {
    Decoder piece(bytes.substr(bounds[p], bounds[p + 1] - bounds[p]));
    const uint64_t first = p * per_piece;
    const uint64_t last = std::min(count, first + per_piece);
    ScanRecord record;
    for (uint64_t i = first; i < last && !refused.load(std::memory_order_relaxed); ++i) {
      if (decode_entry(piece, record, lists[p], unreadable_allowed) != EntryTaken::Added) {
        refused.store(true, std::memory_order_relaxed);
      }
    }
    if (!piece.at_end()) refused.store(true, std::memory_order_relaxed);
  });
  if (refused.load()) return decode_in_one_thread(d, count, entries, unreadable_allowed);
  (void)d.bytes(bounds.back());
  for (ScanList& list : lists) entries.splice(std::move(list));
  return std::nullopt;
}

}  // namespace vorlisk
