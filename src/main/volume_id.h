// The id of one indexed location, given out in order from 1 and never reused
// within a run; the JSON key "vol".
#pragma once

#include <cstdint>

namespace vorlisk {

using VolumeId = uint32_t;

}  // namespace vorlisk
