// The current result set of the name search: the hits of the last search in their
// current order, kept in the query's state (query/query_state.h). A search
// replaces it, a content search narrows it, a change of the locations empties it.
//
// A hit names a record by position only and is not kept in step with the index:
// its record may since be marked deleted, and its volume may be gone or its
// record index past the end when the location was forgotten. Every reader checks
// (see hit_record).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "index/volume_index.h"
#include "index/volume_map.h"

namespace vorlisk {

// One search hit: a location and the index of a record in its VolumeIndex.
struct Hit {
  VolumeId volume = 0;
  uint32_t record = 0;

  bool operator==(const Hit&) const = default;
};

struct ResultSet {
  std::vector<Hit> hits;

  void clear() { hits.clear(); }
};

// One entry of the volume reference list: valid only while the volumes lock is held.
struct VolumeRef {
  VolumeId id = 0;
  const VolumeIndex* index = nullptr;
};

// The volume reference list of a volume map (any map of VolumeId to VolumeIndex),
// in the map's iteration order.
template <class Map>
std::vector<VolumeRef> collect_volume_refs(const Map& volumes) {
  std::vector<VolumeRef> refs;
  refs.reserve(volumes.size());
  for (const auto& [id, index] : volumes) refs.push_back({id, &index});
  return refs;
}

// Sorts a reference list into the volume order: roots compared byte by byte
// (unsigned), a proper prefix first.
void sort_volume_order(std::vector<VolumeRef>& refs);

// Unsigned byte-wise comparison of two texts, a proper prefix first.
inline bool bytes_less(std::string_view a, std::string_view b) {
  return a < b;  // char_traits<char>::compare is memcmp: unsigned bytes
}

// The record a hit names, or nullptr when its volume is gone from `volumes` or its
// record index is past the end (the ResultSet is not kept in step with the index).
template <class Map>
const IndexRecord* hit_record(const Map& volumes, const Hit& hit, const VolumeIndex** volume = nullptr) {
  auto it = volumes.find(hit.volume);
  if (it == volumes.end() || hit.record >= it->second.records.size()) return nullptr;
  if (volume) *volume = &it->second;
  return &it->second.records[hit.record];
}

// Puts `items` into the order `order` gives (order[k] = the prior position of the
// element that goes to position k, a permutation), in place, one cycle at a time.
template <class T>
void apply_permutation(std::vector<T>& items, std::vector<uint32_t>& order) {
  const uint32_t n = static_cast<uint32_t>(order.size());
  for (uint32_t start = 0; start < n; ++start) {
    if (order[start] == start) continue;
    T carried = std::move(items[start]);
    uint32_t j = start;
    while (true) {
      const uint32_t from = order[j];
      order[j] = j;  // done
      if (from == start) {
        items[j] = std::move(carried);
        break;
      }
      items[j] = std::move(items[from]);
      j = from;
    }
  }
}

// Keyed order of `hits`: one key per hit (keys[k] belongs to hits[k]), sorted by
// key and then by prior position, so equal keys keep their prior order; with
// `descending` the key comparison is reversed (positions stay ascending).
template <class Key>
void order_hits_by_keys(std::vector<Hit>& hits, std::vector<Key>&& keys, bool descending) {
  std::vector<std::pair<Key, uint32_t>> pairs;
  pairs.reserve(keys.size());
  for (uint32_t k = 0; k < keys.size(); ++k) pairs.emplace_back(std::move(keys[k]), k);
  keys.clear();
  std::sort(pairs.begin(), pairs.end(), [descending](const auto& a, const auto& b) {
    if (a.first != b.first) return descending ? b.first < a.first : a.first < b.first;
    return a.second < b.second;
  });
  std::vector<uint32_t> order;
  order.reserve(pairs.size());
  for (const auto& p : pairs) order.push_back(p.second);
  pairs.clear();
  pairs.shrink_to_fit();
  apply_permutation(hits, order);
}

}  // namespace vorlisk
