// The disk-space views' own state in an application: the two cache slots
// (views/space_view.h: the parent tables and the filtered size view of one
// location each) and the page's view generation. The views' commands keep it
// (app/area_states.h). The caches need no telling when the locations change:
// each is keyed by its location's id, which is never used again, and by the
// generation and record count of its index, which a rescan or a live change
// renews, so a view never reads a stale one.
//
// Lock order: the volumes lock first, then `filtered_view`, then `parent_index`,
// never the reverse; `space_gen` is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/guarded.h"
#include "views/space_view.h"

namespace vorlisk {

struct SpaceViewState {
  Guarded<std::optional<FilteredSpaceView>> filtered_view;
  Guarded<std::optional<ParentIndex>> parent_index;
  std::atomic<uint64_t> space_gen{0};  // only ever raised

  SpaceViewSlots slots() { return SpaceViewSlots{filtered_view, parent_index}; }
};

}  // namespace vorlisk
