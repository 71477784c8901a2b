// The quick search takes the first 2,000 matches in discovery order (volumes in
// root order, records ascending), which bounds the ranking to that many path
// builds and one sort; the rows of the kept few are built again from their
// records.
#include "query/quick_search.h"

#include <algorithm>
#include <tuple>

#include "query/query_eval.h"

namespace vorlisk {

std::vector<ResultRow> quick_search_rows(const VolumeMap& volumes, std::string_view text,
                                         std::optional<uint64_t> limit, const NowMsFn& now_ms) {
  const uint64_t wanted = !limit ? QUICK_SEARCH_DEFAULT_LIMIT
                          : *limit == 0 ? 1
                                        : std::min(*limit, QUICK_SEARCH_MAX_LIMIT);
  const ParsedQuery query = parse_query(text, now_ms);  // include_system and use_alloc stay false
  std::vector<ResultRow> rows;
  if (is_empty_query(query)) return rows;

  std::vector<VolumeRef> refs = collect_volume_refs(volumes);
  sort_volume_order(refs);
  struct Candidate {
    const VolumeIndex* volume;
    uint32_t record;
  };
  std::vector<Candidate> candidates;
  std::vector<uint32_t> records;
  for (const VolumeRef& ref : refs) {
    if (candidates.size() >= QUICK_SEARCH_MAX_CANDIDATES) break;
    records.clear();
    // Only the first matches in record order can become candidates, so the
    // evaluation stops there: the same candidates as a whole-volume evaluation.
    EvalOptions options;
    options.max_hits = QUICK_SEARCH_MAX_CANDIDATES - candidates.size();
    run_query_on_volume(*ref.index, query, records, options);
    for (uint32_t r : records) candidates.push_back({ref.index, r});
  }
  if (candidates.size() >= 2) {
    struct Key {
      size_t length;
      std::string lower;
      uint32_t position;
    };
    std::vector<Key> keys;
    keys.reserve(candidates.size());
    for (uint32_t k = 0; k < candidates.size(); ++k) {
      const Candidate& c = candidates[k];
      const Frn frn = c.volume->records[c.record].frn;
      keys.push_back({record_path(*c.volume, frn).size(), lower_record_path(*c.volume, frn), k});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      return std::tie(a.length, a.lower, a.position) < std::tie(b.length, b.lower, b.position);
    });
    std::vector<uint32_t> order;
    order.reserve(keys.size());
    for (const Key& key : keys) order.push_back(key.position);
    apply_permutation(candidates, order);
  }
  if (candidates.size() > wanted) candidates.resize(wanted);
  rows.reserve(candidates.size());
  for (const Candidate& c : candidates) rows.push_back(make_result_row(*c.volume, c.record, /*use_alloc=*/false));
  return rows;
}

}  // namespace vorlisk
