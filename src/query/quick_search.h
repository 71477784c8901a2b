// The quick search of the quick-search window: the first few matches of a query
// over every location, shortest full paths first. It never reads or changes the
// ResultSet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/volume_map.h"
#include "query/result_rows.h"
#include "query/query_parser.h"

namespace vorlisk {

inline constexpr size_t QUICK_SEARCH_MAX_CANDIDATES = 2'000;
inline constexpr uint64_t QUICK_SEARCH_DEFAULT_LIMIT = 12;
inline constexpr uint64_t QUICK_SEARCH_MAX_LIMIT = 50;

// Rows of at most L matches (L: 12 when `limit` is absent, 1 for 0, at most 50),
// ranked by path byte length, then lower-cased path, then discovery order, from
// the first 2,000 matches in volume order. System records are never shown;
// sizes are logical (folders: their aggregated total).
std::vector<ResultRow> quick_search_rows(const VolumeMap& volumes, std::string_view query,
                                         std::optional<uint64_t> limit, const Clock& clock);

// How many matches of a query lie in the hidden system areas, which the quick
// search never shows: counted up to QUICK_SEARCH_MAX_CANDIDATES, `more` when
// there are more than that.
struct HiddenMatches {
  uint64_t count = 0;
  bool more = false;
};
HiddenMatches quick_search_hidden(const VolumeMap& volumes, std::string_view query, const Clock& clock);

}  // namespace vorlisk
