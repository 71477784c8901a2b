// The version-5 cache format: naming, encoding, decoding and the rebuild.
#include "index/cache_format.h"

#include <fmt/format.h>

#include <chrono>

#include "common/path_style.h"
#include "text/hash.h"
#include "text/text.h"

namespace vorlisk {
namespace {

template <class Sink>
void encode_record(Sink& sink, const VolumeIndex& index, uint32_t i) {
  // The name is passed apart from the record because an IndexRecord holds only an offset into the
  // index's name block.
  encode_scan_entry(sink, index.records[i].frn, index.records[i], index.name(i));
}

bool decode_record(Decoder& d, Frn& frn, ScanRecord& record) { return decode_scan_entry(d, frn, record); }

template <class Sink>
void encode_cache(Sink& sink, const VolumeIndex& index, uint64_t live_records) {
  sink.u32(CACHE_FORMAT_VERSION);
  sink.text(index.root);
  sink.text(index.method);
  std::optional<JournalPosition> stored;
  // The id comes from the journal but the USN from the live cursor, not from `journal->next_usn`;
  // rebuild_cached_index turns it back into `usn_cursor`.
  if (index.journal) stored = JournalPosition{index.journal->journal_id, index.usn_cursor};
  encode_journal_position(sink, stored);
  // Must equal the number of records the loop below writes: the decoder reads exactly this many,
  // then looks for the tag. A deleted record counted here would make it read the tag as the start
  // of a record.
  sink.count(live_records);
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    if (!index.records[i].deleted) encode_record(sink, index, i);
  }
  sink.u32(CACHE_ROOT_BLOCKS_TAG);
  sink.u64(index.root_alloc_size);
}

}  // namespace

std::string index_cache_file_name(std::string_view root) {
  // Two POSIX roots that differ in case are two folders, each with its own file.
  std::string key = PathStyle::of_root(root).is_posix() ? std::string(root) : to_lower_full(root);
  // Part of the hashed key: without it every root would get another file name and saved caches
  // would not be found.
  key.push_back(static_cast<char>(0xFF));
  return fmt::format("{:016x}.idx", siphash13(key));
}

std::string encode_index_cache(const VolumeIndex& index) {
  uint64_t live = 0;
  for (const IndexRecord& r : index.records) live += r.deleted ? 0 : 1;
  return encode_exact([&](auto& sink) { encode_cache(sink, index, live); });
}

Result<uint64_t> decode_cache_header(Decoder& d, std::string& root, std::string& method,
                                     std::optional<JournalPosition>& journal) {
  uint32_t version = d.u32();
  // Tested before the comparison, so that a file too short to hold a version reports the decoder's
  // error and not a version mismatch.
  if (!d.ok()) return make_error(d.error());
  if (version != CACHE_FORMAT_VERSION) {
    return make_error(fmt::format("format version {}, expected {}", version, CACHE_FORMAT_VERSION));
  }
  root = d.text();
  method = d.text();
  journal = decode_journal_position(d);
  // count() refuses a count that the remaining bytes cannot hold, so every
  // reservation from it is bounded by the file's own size.
  uint64_t n = d.count(SCAN_ENTRY_MIN_BYTES);
  if (!d.ok()) return make_error(d.error());
  if (n == 0) return make_error("the file holds no records");
  return n;
}

Result<DecodedCache> decode_index_cache(std::string_view bytes) {
  Decoder d(bytes);
  DecodedCache cache;
  Result<uint64_t> count = decode_cache_header(d, cache.root, cache.method, cache.journal);
  if (!count.ok()) return std::move(count).take_error();
  const uint64_t n = count.value();
  // This reservation and the insertion order below decide how the map enumerates, and so how equal
  // names are ordered. EnumerationRanks in cache_restore.cpp reproduces that order, so change both
  // together.
  cache.records.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    Frn frn = 0;
    ScanRecord record;
    if (!decode_record(d, frn, record)) return make_error(d.error());
    // A later record with the same Frn replaces the earlier one.
    cache.records.insert_or_assign(frn, std::move(record));
  }
  cache.root_alloc_size = decode_cache_root_blocks(bytes.substr(d.position()));
  return cache;
}

uint64_t decode_cache_root_blocks(std::string_view after_records) {
  Decoder d(after_records);
  // The tag takes 4 bytes and the size 8; bytes past these 12 are ignored.
  if (d.remaining() < 12 || d.u32() != CACHE_ROOT_BLOCKS_TAG) return 0;
  const uint64_t bytes = d.u64();
  return d.ok() ? bytes : 0;
}

std::string_view restored_method_label(std::string_view stored) {
  if (stored == METHOD_MFT) return METHOD_MFT;
  if (stored == METHOD_USN) return METHOD_USN;
  if (stored == METHOD_EXT4) return METHOD_EXT4;
  if (stored == METHOD_BTRFS) return METHOD_BTRFS;
  return METHOD_WALK;
}

Result<VolumeIndex> rebuild_cached_index(DecodedCache&& cache, const ExcludeReader& excludes, const Clock& clock) {
  const Stopwatch start(clock);
  std::string_view label = restored_method_label(cache.method);
  Result<VolumeIndex> built =
      try_build_volume_index(std::move(cache.root), std::move(cache.records), start, label, excludes);
  if (!built.ok()) return built;
  VolumeIndex& index = built.value();
  index.journal = cache.journal;
  if (cache.journal) index.usn_cursor = cache.journal->next_usn;
  index.restored = true;
  add_root_alloc_size(index, cache.root_alloc_size);
  return built;
}

}  // namespace vorlisk
