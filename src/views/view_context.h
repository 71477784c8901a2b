// What the disk-space views need of the application state, member by member
// (they never see the state itself), and of the machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "common/guarded.h"
#include "platform/clock.h"
#include "platform/volumes_list.h"
#include "views/space_view.h"

namespace vorlisk {

// The space of the volume that holds a location's root, or none.
using SpaceQuery = std::function<std::optional<DiskSpace>(std::string_view root)>;

struct ViewContext {
  Guarded<VolumeMap>& volumes;
  SpaceViewSlots slots;
  const std::atomic<uint64_t>& space_gen;
  const Clock& clock;  // its wall time dates the age filters
  SpaceQuery space;  // empty: no capacity and free space are reported
};

}  // namespace vorlisk
