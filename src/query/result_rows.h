// Rows of a hit list for the page: `ResultRow` and its exact JSON, the re-sort by
// name, size, time or path, and the paging of at most 500 rows a call. Both
// tolerate hits whose volume or record has gone; the caller holds whatever lock
// guards the volume map and the hits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/volume_map.h"
#include "query/hit_order.h"
#include "query/result_set.h"

namespace vorlisk {

struct ResultRow {
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime_ms = 0;

  bool operator==(const ResultRow&) const = default;
};

// The row of record `record` (below the record count) of `volume`: its full path,
// and as size a folder's aggregated total or a file's alloc_size / size.
ResultRow make_result_row(const VolumeIndex& volume, uint32_t record, bool use_alloc);

// [{"path":..,"is_dir":..,"size":..,"mtime_ms":..},...] without white space.
std::string write_result_rows_json(std::vector<ResultRow>&& rows);

inline constexpr uint64_t FETCH_MAX_ROWS = 500;
// A sort by full path (a path build per hit) applies up to this many hits.
inline constexpr size_t PATH_SORT_MAX_HITS = 200'000;

// The text of `applied` in the reply: "name", "size", "mtime" or "path".
std::string_view sort_key_text(SortKey key);

// Re-orders `hits` in place by `key` ("mtime", "size", "path" while there are at
// most 200,000 hits, anything else by name); `desc` reverses the whole ascending
// result. Answers the key applied.
SortKey sort_hits(const VolumeMap& volumes, std::vector<Hit>& hits, std::string_view key, bool desc,
                  bool use_alloc);
// The rows of positions [offset, offset + min(count, 500)) of `hits`; a hit whose
// volume or record is gone yields no row but uses up its place.
std::vector<ResultRow> rows_of_hits(const VolumeMap& volumes, const std::vector<Hit>& hits, uint64_t offset,
                                    uint64_t count, bool use_alloc);

}  // namespace vorlisk
