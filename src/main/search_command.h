// The `search` command: one query over every indexed location in scope; the hits
// become the current ResultSet in the query's default order, and the reply holds
// only totals {total, bytes, elapsed_ms, indexed, sorted, roots}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "main/app_state.h"
#include "main/arg_reader.h"
#include "query/query_parser.h"

namespace vorlisk {

struct SearchArgs {
  std::string query;
  bool include_system = false;
  bool use_alloc = false;
  std::optional<std::vector<VolumeId>> scope;  // absent or empty: every volume
};

// Path order (which builds a path per hit) applies up to this many hits.
inline constexpr size_t PATH_ORDER_MAX_HITS = 10'000;

// The default order of a fresh hit list, under the volumes lock; answers whether
// an order was applied ("sorted"). Hits must name existing records.
bool apply_default_order(const VolumeMap& volumes, const ParsedQuery& query, std::vector<Hit>& hits);

// Runs the search and stores its ResultSet; answers the reply JSON. The results
// lock is taken while the volumes lock is still held, so no registration can
// slip in between and leave hits that name records of a replaced index.
// `before_store`, when given, runs right before the hits are stored (tests let a
// registration race the store through it).
std::string run_search(AppState& state, const SearchArgs& args, const NowMsFn& now_ms,
                       const std::function<void()>& before_store = {});
std::string run_search(AppState& state, const SearchArgs& args);

// The command body: reads "query", "includeSystem", "useAlloc", "scope".
Result<std::string> cmd_search(AppState& state, const CommandArgs& args);

}  // namespace vorlisk
