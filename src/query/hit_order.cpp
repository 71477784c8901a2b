// The default order is a keyed sort that keeps the prior order for ties.
#include "query/hit_order.h"

#include <cstdint>
#include <string>

#include "query/query_eval.h"

namespace vorlisk {

bool apply_default_order(const VolumeMap& volumes, const ParsedQuery& query, std::vector<Hit>& hits) {
  const bool by_size = query.size_gt.has_value();
  const bool by_time = !by_size && (query.mtime_min || query.mtime_max);
  const bool by_path = !by_size && !by_time && hits.size() <= PATH_ORDER_MAX_HITS;
  if (!by_size && !by_time && !by_path) return false;
  if (hits.size() < 2) return true;
  if (by_size) {
    std::vector<uint64_t> keys;
    keys.reserve(hits.size());
    for (const Hit& h : hits) {
      const VolumeIndex* v = nullptr;
      keys.push_back(hit_record(volumes, h, &v) ? entry_size_value(*v, h.record, query.use_alloc) : 0);
    }
    order_hits_by_keys(hits, std::move(keys), /*descending=*/true);
  } else if (by_time) {
    std::vector<int64_t> keys;
    keys.reserve(hits.size());
    for (const Hit& h : hits) {
      const IndexRecord* r = hit_record(volumes, h);
      keys.push_back(r ? r->mtime_ms : 0);
    }
    order_hits_by_keys(hits, std::move(keys), /*descending=*/true);
  } else {
    std::vector<std::string> keys;
    keys.reserve(hits.size());
    for (const Hit& h : hits) {
      const VolumeIndex* v = nullptr;
      const IndexRecord* r = hit_record(volumes, h, &v);
      keys.push_back(r ? lower_record_path(*v, r->frn) : std::string());
    }
    order_hits_by_keys(hits, std::move(keys), /*descending=*/false);
  }
  return true;
}

}  // namespace vorlisk
