// The `quick_search` command over the indexed locations (see query/quick_search.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/query_state.h"
#include "common/result.h"
#include "json/arg_reader.h"
#include "query/quick_search.h"

namespace vorlisk {

// The quick search under the volumes lock.
std::vector<ResultRow> quick_search(const QueryContext& state, std::string_view query, std::optional<uint64_t> limit,
                                    const Clock& clock);

// The command body: reads "query", "limit" and "countHidden"; answers the row
// list, or with "countHidden" true {"rows": [...], "hidden_system": N,
// "hidden_more": bool}: how many matches the system areas hide when no row is
// shown (0 when rows are), `hidden_more` when there are more than N.
Result<std::string> cmd_quick_search(const QueryContext& state, const Clock& clock, const CommandArgs& args);

}  // namespace vorlisk
