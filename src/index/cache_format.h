// The index cache file format: what one indexed location's cache file holds, so
// that after a restart an index comes back without a rescan.
//
// Name: the SipHash-1-3 (zero keys) of the root's full Unicode lower-case form
// followed by one 0xFF byte, as 16 lower-case hex digits, then ".idx"; the
// temporary file of a save ends in ".tmp" instead.
//
// Format (the compact encoding), version 5:
//   u32 version = 5 | text root | text method | JournalPosition journal |
//   u64 N | N x (u64 frn, u64 parent_frn, text name, u8 flags, u64 size,
//                u64 alloc_size, i64 mtime_ms)
// flags: CACHE_FLAG_FOLDER for a folder, CACHE_FLAG_EXTRA_LINK for a further
// name of a file whose bytes count under another name, CACHE_FLAG_UNREADABLE for
// a folder the scan could not list; other bits refuse the file.
// A JournalPosition is a tag byte (0 absent; 1 present, then u64 journal id and
// u64 next USN). Only records not marked deleted are stored, in record order; the
// stored USN is the index's live cursor. No magic or checksum. After the last
// record: u32 CACHE_ROOT_BLOCKS_TAG | u64 the allocated bytes of the location's
// own folder (VolumeIndex::root_alloc_size); a file that ends at its last record
// (as earlier saves wrote it), or holds anything else there, restores with none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "common/aligned_buffer.h"
#include "common/result.h"
#include "index/scan_record_codec.h"
#include "index/volume_index.h"

namespace vorlisk {

inline constexpr uint32_t CACHE_FORMAT_VERSION = 5;
inline constexpr uint32_t CACHE_ROOT_BLOCKS_TAG = 0x544F'4F52;  // "ROOT" in file order
inline constexpr uint8_t CACHE_FLAG_FOLDER = SCAN_ENTRY_DIR;
inline constexpr uint8_t CACHE_FLAG_EXTRA_LINK = SCAN_ENTRY_EXTRA_LINK;
inline constexpr uint8_t CACHE_FLAG_UNREADABLE = SCAN_ENTRY_UNREADABLE;
inline constexpr uint8_t CACHE_FLAGS_KNOWN = SCAN_ENTRY_FLAGS;

// "<16 hex digits>.idx" for a root: SipHash-1-3 of the root's full lower case
// (a Windows root) or of the root's bytes (a POSIX root), followed by 0xFF.
std::string index_cache_file_name(std::string_view root);

// The bytes of the cache file of an index.
std::string encode_index_cache(const VolumeIndex& index);

// What a cache file holds, decoded but not yet rebuilt into an index.
struct DecodedCache {
  std::string root;
  std::string method;  // as stored
  std::optional<JournalPosition> journal;
  ScanMap records;     // a later record with the same Frn replaced an earlier one
  uint64_t root_alloc_size = 0;  // from the bytes after the records
};

// The location's own allocated bytes from what follows the last record: the
// tagged field, or 0 for anything else (nothing at all in an earlier save).
uint64_t decode_cache_root_blocks(std::string_view after_records);

// Decodes a cache file's bytes; refuses a short or malformed file, another
// version, and a file without records, with a reason. Allocates nothing from the
// file's counts beyond what its remaining bytes can hold.
Result<DecodedCache> decode_index_cache(std::string_view bytes);

// The fields before the records (version, root, method, journal position) and the
// record count, which is at least 1 and no more than the remaining bytes can hold.
// The errors of decode_index_cache.
Result<uint64_t> decode_cache_header(Decoder& decoder, std::string& root, std::string& method,
                                     std::optional<JournalPosition>& journal);

// The load path of start-up: a cache file's records checked and laid out in flat
// arrays that point into the file's bytes, with no hash-map node and no string per
// record. Together with rebuild_flat_cache it yields exactly the index (records,
// order, maps, marks, totals) and the errors of decode_index_cache followed by
// rebuild_cached_index.
struct FlatCache {
  AlignedBytes bytes;  // the whole file; the names below point into it
  std::string root;
  std::string method;  // as stored
  std::optional<JournalPosition> journal;
  uint64_t stored_count = 0;          // the record count the file states
  RecordArray records;                // one per Frn, in the order of first appearance,
                                      // with the fields of its last appearance
  // Per record, where its name starts in `bytes`, and its length; made at the
  // full count unwritten, each written by the pass that finds it.
  std::vector<uint64_t, UnwrittenOnResize<uint64_t>> name_at;
  std::vector<uint32_t, UnwrittenOnResize<uint32_t>> name_length;
  FrnMap<uint32_t> slot_of;           // Frn -> place in `records`
  Frn largest_frn = 0;                // over the records
  uint64_t root_alloc_size = 0;       // from the bytes after the records
  // Room for the rebuild's lower-cased names, made while the records are
  // decoded: a block at the size the names can take at most, and an offset
  // and an extension code per record.
  std::string lower_room;
  std::vector<uint32_t> lower_offsets_room;
  std::vector<uint8_t> extension_codes_room;
  // Set instead of the arrays for a file that the flat path leaves to the
  // reference decoder (a damaged one, or names past the 32-bit limits).
  std::optional<DecodedCache> reference;
};

// Takes the file's bytes (as read_whole_file_aligned reads them; the text form
// is copied first); refuses what decode_index_cache refuses, with its reason.
Result<FlatCache> decode_flat_cache(AlignedBytes bytes);
Result<FlatCache> decode_flat_cache(std::string_view bytes);
// The index of a decoded file, as rebuild_cached_index builds it.
// `clock` times the rebuild (`elapsed_ms`).
Result<VolumeIndex> rebuild_flat_cache(FlatCache&& cache, const ExcludeReader& excludes = {},
                                       const Clock& clock = *real_clock());
// Both in one.
Result<VolumeIndex> load_cached_index(AlignedBytes bytes, const ExcludeReader& excludes = {},
                                      const Clock& clock = *real_clock());
Result<VolumeIndex> load_cached_index(std::string_view bytes, const ExcludeReader& excludes = {},
                                      const Clock& clock = *real_clock());

// The stored method as an index label: "MFT", "USN", "EXT4" and "BTRFS" stay, all else is "WALK".
std::string_view restored_method_label(std::string_view stored);

// Rebuilds an index from a decoded file: counts, totals, maps, name block and
// marks afresh; its journal position as stored, `usn_cursor` the stored USN,
// `restored` true; `elapsed_ms` the rebuild's time. Fails only where the records
// do not fit one index (the 32-bit record and name-block limits).
Result<VolumeIndex> rebuild_cached_index(DecodedCache&& cache, const ExcludeReader& excludes = {},
                                         const Clock& clock = *real_clock());

}  // namespace vorlisk
