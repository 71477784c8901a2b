// The reference name search: the plain, record-by-record reading of the query
// rules, kept so that the tuned evaluator and quick search can be compared with
// it hit for hit. Every record is tested in ascending order with the needle, the
// marks and the plain test of every filter the query holds, in the order of the
// filter table (query_filters.h), with a full lower-cased path built per
// candidate; the tuned code shares the index, the parsed query and the table,
// and runs its own tests of the filters it has tuned.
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
                                                   std::optional<uint64_t> limit, const Clock& clock);

}  // namespace vorlisk::testing
