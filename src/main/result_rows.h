// Rows of the current ResultSet for the page: `ResultRow` and its exact JSON, the
// `sort_results` re-sort by name, size, time or path, and `fetch_results`, which
// pages the set at most 500 rows a call. Both take the volumes lock, then the
// results lock, and tolerate hits whose volume or record has gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "main/app_state.h"
#include "main/arg_reader.h"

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

enum class SortKey { Name, Size, Mtime, Path };

struct SortOutcome {
  SortKey applied = SortKey::Name;
  double elapsed_ms = 0;
};

// The text of `applied` in the reply: "name", "size", "mtime" or "path".
std::string_view sort_key_text(SortKey key);

// Re-orders the stored ResultSet in place by `key` ("mtime", "size", "path" while
// the set holds at most 200,000 hits, anything else by name); `desc` reverses the
// whole ascending result.
SortOutcome sort_results(AppState& state, std::string_view key, bool desc, bool use_alloc);
// The rows of positions [offset, offset + min(count, 500)) of the ResultSet; a hit
// whose volume or record is gone yields no row but uses up its place.
std::vector<ResultRow> fetch_results(AppState& state, uint64_t offset, uint64_t count, bool use_alloc);

// Command bodies: sort_results {key, desc, useAlloc} -> {"applied","elapsed_ms"};
// fetch_results {offset, count, useAlloc} -> the row list.
Result<std::string> cmd_sort_results(AppState& state, const CommandArgs& args);
Result<std::string> cmd_fetch_results(AppState& state, const CommandArgs& args);

}  // namespace vorlisk
