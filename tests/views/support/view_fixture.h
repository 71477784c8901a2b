// The state members the views take (volume map, the two cache slots, the
// generation) in one harness for the view tests, with a fixed clock that counts
// how often a view was built; locations come from the shared index builder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/fake_clock.h"
#include "support/index_builder.h"
#include "views/view_context.h"

namespace vorlisk::testing {

inline constexpr int64_t NOW_MS = 1'700'000'000'000;  // the clock of every harness

struct Harness {
  Guarded<VolumeMap> volumes;
  Guarded<std::optional<FilteredSpaceView>> view;
  Guarded<std::optional<ParentIndex>> parents;
  std::atomic<uint64_t> space_gen{0};
  std::optional<DiskSpace> space{DiskSpace{1000, 400, 500}};  // 100 bytes kept for root
  FakeClock clock{NOW_MS};  // read once for each view built

  ViewContext context() {
    return ViewContext{volumes, SpaceViewSlots{view, parents}, space_gen, clock,
                       [this](std::string_view) { return space; }};
  }
  uint64_t view_builds() const { return clock.readings(); }
  void add(uint32_t vol, VolumeIndex index) { volumes.lock()->insert_or_assign(vol, std::move(index)); }
};

}  // namespace vorlisk::testing
