// The reference name search: the plain, record-by-record reading of the query
// rules, kept so that the tuned evaluator and quick search can be compared with
// it hit for hit. Every record is tested in ascending order with the needle, the
// filters in their fixed order and a full lower-cased path built per candidate;
// nothing is shared with the tuned code but the index and the parsed query.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "index/volume_index.h"
#include "index/volume_map.h"
#include "query/query_parser.h"
#include "query/result_rows.h"

namespace vorlisk::testing {

// The record indexes of `volume` that match `query`, ascending.
std::vector<uint32_t> reference_run_query(const VolumeIndex& volume, const ParsedQuery& query);

// The rows of the quick search, ranked from full paths built per candidate.
std::vector<ResultRow> reference_quick_search_rows(const VolumeMap& volumes, std::string_view text,
                                                   std::optional<uint64_t> limit, const NowMsFn& now_ms);

}  // namespace vorlisk::testing
