// The `search` command: one query over every indexed location in scope; the hits
// become the current ResultSet in the query's default order, and the reply holds
// the totals {total, bytes, elapsed_ms, indexed, sorted, roots}, and when asked
// for the first rows of the new set, so that a page shows them without another
// round trip.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/query_state.h"
#include "json/arg_reader.h"
#include "query/hit_order.h"
#include "query/query_parser.h"

namespace vorlisk {

struct SearchArgs {
  std::string query;
  bool include_system = false;
  bool use_alloc = false;
  std::optional<std::vector<VolumeId>> scope;  // absent or empty: every volume
  // Rows of positions [0, first_rows) of the new set (at most a fetch's 500)
  // go with the reply as "rows", the same rows fetch_results gives; 0: none.
  uint64_t first_rows = 0;
  // The page's number of this search (0: none). A numbered search begun while
  // one of a lower number evaluates makes that one stop at its next batch and
  // answer {"superseded": true} without touching the result set: the page has
  // gone on to a newer text.
  uint64_t seq = 0;
  // Only the first screen: when the first `first_rows` rows of the set are
  // known before every hit is (the query's order is the record order past
  // PATH_ORDER_MAX_HITS hits), the evaluation stops there and the reply is
  // {"partial":true, "elapsed_ms", "rows"}, the result set left as it was; the
  // page searches again for the count. Otherwise the search runs whole.
  bool first_only = false;
};

// Runs the search and stores its ResultSet; answers the reply JSON. The results
// lock is taken while the volumes lock is still held, so no registration can
// slip in between and leave hits that name records of a replaced index.
// `before_store`, when given, runs right before the hits are stored (tests let a
// registration race the store through it).
std::string run_search(const QueryContext& state, const SearchArgs& args, const Clock& clock,
                       const std::function<void()>& before_store = {});

// The command body: reads "query", "includeSystem", "useAlloc", "scope", "firstRows", "seq",
// "firstOnly".
Result<std::string> cmd_search(const QueryContext& state, const Clock& clock, const CommandArgs& args);

}  // namespace vorlisk
