// The current result set of the name search: the hits of the last search in their
// current order, kept in AppState. A search replaces it, a content search narrows
// it, registering or forgetting a location empties it.
#pragma once

#include <cstdint>
#include <vector>

#include "main/volume_id.h"

namespace vorlisk {

// One search hit: a location and the index of a record in its VolumeIndex.
struct Hit {
  VolumeId vol = 0;
  uint32_t index = 0;

  bool operator==(const Hit&) const = default;
};

struct ResultSet {
  std::vector<Hit> hits;

  void clear() { hits.clear(); }
};

}  // namespace vorlisk
