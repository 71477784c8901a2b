// The default order is a keyed sort that keeps the prior order for ties.
#include "query/hit_order.h"

#include <cstdint>
#include <string>

#include "query/query_eval.h"

namespace vorlisk {

// Builds one key per hit, in hit order, and hands the list to order_hits_by_keys; a hit whose
// record is gone still gets a key, so that keys and hits stay matched by position.
void order_hits(const VolumeMap& volumes, std::vector<Hit>& hits, SortKey key, bool use_alloc, bool descending) {
  if (hits.size() < 2) return;
  if (key == SortKey::Size) {
    std::vector<uint64_t> keys;
    keys.reserve(hits.size());
    for (const Hit& h : hits) {
      const VolumeIndex* v = nullptr;
      keys.push_back(hit_record(volumes, h, &v) ? entry_size_value(*v, h.record, use_alloc) : 0);
    }
    order_hits_by_keys(hits, std::move(keys), descending);
  } else if (key == SortKey::Mtime) {
    std::vector<int64_t> keys;
    keys.reserve(hits.size());
    for (const Hit& h : hits) {
      const IndexRecord* r = hit_record(volumes, h);
      keys.push_back(r ? r->mtime_ms : 0);
    }
    order_hits_by_keys(hits, std::move(keys), descending);
  } else {
    std::vector<std::string> keys;
    keys.reserve(hits.size());
    for (const Hit& h : hits) {
      const VolumeIndex* v = nullptr;
      const IndexRecord* r = hit_record(volumes, h, &v);
      if (!r) keys.emplace_back();
      else if (key == SortKey::Path) keys.push_back(lower_record_path(*v, r->frn));
      else keys.emplace_back(v->lower_name(h.record));  // the name block holds the lower-cased name
    }
    order_hits_by_keys(hits, std::move(keys), descending);
  }
}

// Must test the same fields as by_size and by_time below: run_search may stop early on a false
// here, and would return wrong first rows if the order were keyed after all.
bool default_order_is_keyed(const ParsedQuery& query) {
  return query.size_gt.has_value() || query.mtime_min || query.mtime_max;
}

bool apply_default_order(const VolumeMap& volumes, const ParsedQuery& query, std::vector<Hit>& hits) {
  // Size wins over time when a query has both filters. With neither, 10,000 hits are sorted by
  // path, while 10,001 keep the evaluation's order and the answer is false.
  const bool by_size = query.size_gt.has_value();
  const bool by_time = !by_size && (query.mtime_min || query.mtime_max);
  const bool by_path = !by_size && !by_time && hits.size() <= PATH_ORDER_MAX_HITS;
  if (by_size) order_hits(volumes, hits, SortKey::Size, query.use_alloc, /*descending=*/true);
  else if (by_time) order_hits(volumes, hits, SortKey::Mtime, /*use_alloc=*/false, /*descending=*/true);
  else if (by_path) order_hits(volumes, hits, SortKey::Path, /*use_alloc=*/false, /*descending=*/false);
  // True also for a single hit, which order_hits leaves as it is.
  return by_size || by_time || by_path;
}

}  // namespace vorlisk
