// The id of one indexed location, given out in order from 1 and never reused
// within a run (the JSON key "vol"), and the map of every location's index.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "index/volume_index.h"

namespace vorlisk {

using VolumeId = uint32_t;

using VolumeMap = std::unordered_map<VolumeId, VolumeIndex>;

}  // namespace vorlisk
