// The current result set of the name search: the hits of the last search in their
// current order, kept in AppState. A search replaces it, a content search narrows
// it, registering or forgetting a location empties it.
//
// A hit names a record by position only and is not kept in step with the index:
// its record may since be marked deleted, and its volume may be gone or its
// record index past the end when the location was forgotten. Every reader checks
// (see hit_record).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "index/volume_index.h"
#include "main/volume_id.h"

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

}  // namespace vorlisk
