// Small hand-made locations for the view tests: entries with every field the
// views read go through the real index build, and a harness holds the state
// members the views take (volume map, the two cache slots, the generation).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/volume_index.h"
#include "views/view_context.h"

namespace vorlisk::testing {

inline constexpr int64_t NOW_MS = 1'700'000'000'000;  // the clock of every harness

struct Rec {
  Frn frn = 0;
  Frn parent = ROOT_FRN;
  std::string name;
  bool is_dir = false;
  uint64_t alloc = 0;
  int64_t mtime_ms = 1000;
  uint64_t size = UINT64_MAX;  // logical size; UINT64_MAX: the same as alloc
};

inline Rec folder(Frn frn, Frn parent, std::string name, int64_t mtime_ms = 1000) {
  return Rec{frn, parent, std::move(name), true, 0, mtime_ms, 0};
}
inline Rec file(Frn frn, Frn parent, std::string name, uint64_t alloc, int64_t mtime_ms = 1000) {
  return Rec{frn, parent, std::move(name), false, alloc, mtime_ms};
}

VolumeIndex build_index(std::string root, const std::vector<Rec>& recs);

// Record index of the live record of `frn` (fails the test when there is none).
uint32_t rec_of(const VolumeIndex& index, Frn frn);

struct Harness {
  Guarded<LocationMap> volumes;
  Guarded<std::optional<FilteredSpaceView>> view;
  Guarded<std::optional<ParentIndex>> parents;
  std::atomic<uint64_t> space_gen{0};
  std::optional<std::pair<uint64_t, uint64_t>> space{std::make_pair(1000u, 400u)};
  int view_builds = 0;  // how often the clock was read, i.e. views built

  ViewContext context() {
    return ViewContext{volumes, SpaceViewSlots{view, parents}, space_gen,
                       [this] {
                         ++view_builds;
                         return NOW_MS;
                       },
                       [this](std::string_view) { return space; }};
  }
  void add(uint32_t vol, VolumeIndex index) { volumes.lock()->insert_or_assign(vol, std::move(index)); }
};

}  // namespace vorlisk::testing
