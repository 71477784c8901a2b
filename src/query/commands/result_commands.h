// The result-list commands over the stored ResultSet: `sort_results` and
// `fetch_results`. Both take the volumes lock, then the results lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/query_state.h"
#include "common/result.h"
#include "json/arg_reader.h"
#include "platform/clock.h"
#include "query/result_rows.h"

namespace vorlisk {

struct SortOutcome {
  SortKey applied = SortKey::Name;
  double elapsed_ms = 0;
};

// Re-orders the stored ResultSet in place (see sort_hits).
SortOutcome sort_results(const QueryContext& state, const Clock& clock, std::string_view key, bool desc, bool use_alloc);
// The rows of positions [offset, offset + min(count, 500)) of the ResultSet.
std::vector<ResultRow> fetch_results(const QueryContext& state, uint64_t offset, uint64_t count, bool use_alloc);

// Command bodies: sort_results {key, desc, useAlloc} -> {"applied","elapsed_ms"};
// fetch_results {offset, count, useAlloc} -> the row list.
Result<std::string> cmd_sort_results(const QueryContext& state, const Clock& clock, const CommandArgs& args);
Result<std::string> cmd_fetch_results(const QueryContext& state, const CommandArgs& args);

}  // namespace vorlisk
