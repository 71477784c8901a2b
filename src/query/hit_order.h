// The default order of a fresh hit list of the name search: by size when the
// query filters by size, by time when it filters by time, else by path while
// there are few enough hits.
#pragma once

#include <cstddef>
#include <vector>

#include "index/volume_map.h"
#include "query/query_parser.h"
#include "query/result_set.h"

namespace vorlisk {

// Path order (which builds a path per hit) applies up to this many hits.
inline constexpr size_t PATH_ORDER_MAX_HITS = 10'000;

// The default order of a fresh hit list, under the volumes lock; answers whether
// an order was applied ("sorted"). Hits must name existing records.
bool apply_default_order(const VolumeMap& volumes, const ParsedQuery& query, std::vector<Hit>& hits);

}  // namespace vorlisk
