// Keyed orders of a hit list: by name, size, time or full path, a stable sort
// that keeps the prior order for equal keys; and the default order of a fresh
// hit list of the name search: by size when the query filters by size, by time
// when it filters by time, else by path while there are few enough hits.
#pragma once

#include <cstddef>
#include <vector>

#include "index/volume_map.h"
#include "query/query_parser.h"
#include "query/result_set.h"

namespace vorlisk {

enum class SortKey { Name, Size, Mtime, Path };

// Orders `hits` by `key` (Name: the lower-cased name; Path: the lower-cased full
// path; Size: entry_size_value); hits whose record is gone sort as 0 or "".
void order_hits(const VolumeMap& volumes, std::vector<Hit>& hits, SortKey key, bool use_alloc, bool descending);

// Path order (which builds a path per hit) applies up to this many hits.
inline constexpr size_t PATH_ORDER_MAX_HITS = 10'000;

// Whether the default order of the query's hits is keyed by size or time, so
// that its first hits are known only once every hit is: otherwise a list of
// more than PATH_ORDER_MAX_HITS hits keeps the record order of the evaluation.
bool default_order_is_keyed(const ParsedQuery& query);

// The default order of a fresh hit list, under the volumes lock; answers whether
// an order was applied ("sorted"). Hits must name existing records.
bool apply_default_order(const VolumeMap& volumes, const ParsedQuery& query, std::vector<Hit>& hits);

}  // namespace vorlisk
