// Cache files for the tests of the start-up load: generated drives, files
// encoded from any list of records, and the check that the start-up load
// (load_cached_index) gives what the reference gives (decode_index_cache, then
// rebuild_cached_index): the same index field for field, or the same refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/volume_index.h"

namespace vorlisk::testing {

using CacheEntry = std::pair<Frn, ScanRecord>;

// The first differences between two indexes, or "" (the build time aside).
std::string index_difference(const VolumeIndex& a, const VolumeIndex& b);

// A version-5 file of root C: holding `entries` in this order.
std::string encode_cache_file(const std::vector<CacheEntry>& entries, std::string_view method = METHOD_MFT,
                              std::optional<JournalPosition> journal = JournalPosition{7, 1000});

// A drive of folders and files whose names repeat, differ only in case (ASCII
// and not), lower-case to other lengths, sit on the skip list or below the
// folders temp and build; a few have no parent record, a few Frns pass 2^52.
// With `dense_frns`, the Frns are those of a volume's file table instead: below
// one and a half times the count, none past 2^52, so that a map with about as
// many buckets as records holds up to two in many of its buckets.
std::vector<CacheEntry> generate_drive(size_t count, uint32_t seed, bool dense_frns = false);
ScanMap scan_of(const std::vector<CacheEntry>& entries);
// The records of an index as a save writes them (live ones, in record order).
std::vector<CacheEntry> saved_entries(const VolumeIndex& index);
// Saved records after live changes: new files and renamed records appended
// (a renamed record's old place gone).
std::vector<CacheEntry> with_live_appends(const std::vector<CacheEntry>& saved, std::mt19937& rng);
// Saved records with some written again later with other values, a few of
// them under another name.
std::vector<CacheEntry> with_repeated_frns(const std::vector<CacheEntry>& saved, std::mt19937& rng);

// Expects the start-up load and the reference to agree on these bytes, both
// marking under the same two excluded folders (c:\temp, c:/build).
void expect_same_load(const std::string& bytes, const std::string& what);

}  // namespace vorlisk::testing
