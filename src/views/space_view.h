// The two mechanisms that the folder listing and the size tree share.
//
// The space-view generation: a counter that only grows. The page raises it
// before it starts a new view and sends the same number with its requests; a
// request that finds a newer number at one of its checks stops with
// "superseded", so work for a view the user has left ends early.
//
// The filtered size view: for one location and one set of the optional filters
// (older than, younger than, larger than), the allocated bytes of the passing
// files summed per entry over its sub-tree, and the newest time among them. It
// is computed from a table of parent entries. Both are cached, one value each
// for the whole application, in two slots of the application state; a request
// with the same key (location, generation and entry count of its index,
// filters) reuses them. Lock order:
// the caller holds the volumes lock, then the view slot, then (briefly) the
// parent slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/guarded.h"
#include "index/volume_index.h"
#include "index/volume_map.h"
#include "common/clock.h"
#include "platform/clock.h"

namespace vorlisk {


inline constexpr std::string_view SUPERSEDED_TEXT = "superseded";
inline constexpr std::string_view VOLUME_NOT_SCANNED_TEXT = "volume not scanned";

// A request checks the generation before the entry at every multiple of this.
inline constexpr uint64_t GEN_CHECK_INTERVAL = 0x40000;
// A passing file credits itself and at most this many ancestors.
inline constexpr size_t VIEW_MAX_ANCESTORS = 257;
// "No passing file below": readers fall back to the entry's own time.
inline constexpr int64_t NO_NEWEST_MTIME = INT64_MIN;

// The reclaim filters; an absent one lets every file through.
struct SpaceFilter {
  std::optional<uint32_t> older_days;
  std::optional<uint32_t> younger_days;
  std::optional<uint64_t> min_bytes;

  bool any() const { return older_days || younger_days || min_bytes; }
  bool operator==(const SpaceFilter&) const = default;
};

// The records of one location grouped by their parent's Frn, each group in
// record order. A record's parent never changes in place (a move appends a new
// record), so a table stays exact for as long as the index's generation and
// record count do; readers still skip records marked deleted since.
// parent_record_indexes(index) (per record, its parent's live record or
// NO_RECORD; cycles not cut), computed through an array when the record
// numbers are dense.
std::vector<uint32_t> parent_links(const VolumeIndex& index);

class ChildTable {
 public:
  // `raw_parents`: parent_links(index).
  static ChildTable build(const VolumeIndex& index, const std::vector<uint32_t>& raw_parents);
  static ChildTable build(const VolumeIndex& index);
  // The record indexes of the records whose parent_frn is `parent`. A folder
  // whose record has been marked deleted since the build is looked up afresh,
  // into `scratch`.
  std::span<const uint32_t> children_of(const VolumeIndex& index, Frn parent,
                                        std::vector<uint32_t>& scratch) const;

 private:
  std::vector<uint32_t> order_;    // record indexes, grouped
  std::vector<uint32_t> starts_;   // per parent record j: its group is order_[starts_[j], starts_[j + 1])
  FrnMap<uint64_t> loose_groups_;  // a parent Frn without a live record (5 included) -> start << 32 | count
};

// The parent tables of one location: `parent_of` per record, the index of its
// parent's live record, or NO_RECORD (the root's children, a parent without a
// record, and one member of every cycle of parent links, so that every walk up
// the table ends); `children`, the same links read downwards. Each is built when
// first asked for, and shared, so a reader can drop the slot's lock and go on.
struct ParentIndex {
  uint32_t vol = 0;
  uint64_t generation = 0;  // the index's generation when built (a rescan or a change renews it)
  uint64_t entry_count = 0;
  std::shared_ptr<const std::vector<uint32_t>> parent_of;
  std::shared_ptr<const ChildTable> children;
};

struct FilteredSpaceView {
  // The key: the location, the generation and record count of its index, the filters.
  uint32_t vol = 0;
  uint64_t generation = 0;
  uint64_t entry_count = 0;
  SpaceFilter filter;
  // Per record: a passing file's own allocated size, a folder's sum over the
  // passing files below it (within the ancestor bound); 0 where nothing passes.
  std::vector<uint64_t> subtree_bytes;
  // Per record: the newest time among those files, or NO_NEWEST_MTIME.
  std::vector<int64_t> newest_mtime_ms;
  // All passing files of the location, whether or not their chain reaches the root.
  uint64_t filtered_total = 0;

  bool matches(uint32_t v, const VolumeIndex& index, const SpaceFilter& f) const {
    return vol == v && generation == index.generation && entry_count == index.records.size() && filter == f;
  }
};

// Raises `space_gen` to `gen` when `gen` is larger (a compare-and-swap maximum).
void raise_space_gen(std::atomic<uint64_t>& space_gen, uint64_t gen);

// The supersession check of one request: a request without a generation is
// never superseded.
class GenWatch {
 public:
  GenWatch(std::optional<uint64_t> gen, const std::atomic<uint64_t>& space_gen)
      : gen_(gen), space_gen_(&space_gen) {}
  // Whether the request must stop before entry `i` of a pass: checked at every
  // multiple of GEN_CHECK_INTERVAL, 0 included.
  bool superseded_at(uint64_t i) const {
    return i % GEN_CHECK_INTERVAL == 0 && gen_ &&
           space_gen_->load(std::memory_order_relaxed) > *gen_;
  }

 private:
  std::optional<uint64_t> gen_;
  const std::atomic<uint64_t>* space_gen_;
};

std::vector<uint32_t> build_parent_of(const VolumeIndex& index);
// The same from parent_links(index).
std::vector<uint32_t> build_parent_of(const VolumeIndex& index, std::vector<uint32_t> raw_parents);

// One pass over the records; then each folder that directly holds passing files
// walks up `parent_of` once on behalf of all of them (the same sums and times as
// a walk per file, within the same ancestor bound).
// Cut-offs: now_ms - days * MS_PER_DAY; older passes strictly before its cut,
// younger at or after its cut; a file without a time passes no age filter.
FilteredSpaceView build_filtered_view(uint32_t vol, const VolumeIndex& index,
                                      const std::vector<uint32_t>& parent_of,
                                      const SpaceFilter& filter, int64_t now_ms);

// The two cache slots of the application state.
struct SpaceViewSlots {
  Guarded<std::optional<FilteredSpaceView>>& view;
  Guarded<std::optional<ParentIndex>>& parents;
};

// A view handed out while its slot stays locked; the holder releases it (by
// destruction) before the volumes lock.
class HeldView {
 public:
  explicit HeldView(Guarded<std::optional<FilteredSpaceView>>::Lock lock) : lock_(std::move(lock)) {}
  const FilteredSpaceView& operator*() const { return **lock_; }
  const FilteredSpaceView* operator->() const { return &**lock_; }

 private:
  Guarded<std::optional<FilteredSpaceView>>::Lock lock_;
};

// The view of `index` (location `vol`, read under the volumes lock that the
// caller holds) for `filter`: the stored one when its key matches, else a new
// one (reusing or rebuilding the parent table), which replaces the stored one.
// `clock`'s wall time is read only when a view is built.
// The child table of `index` from the parent slot, built (and the slot's key
// renewed) when the slot holds none for this location and record count. The
// caller holds the volumes lock, and may hold the view slot.
std::shared_ptr<const ChildTable> cached_child_table(Guarded<std::optional<ParentIndex>>& parents,
                                                     uint32_t vol, const VolumeIndex& index);

HeldView filtered_space_view(SpaceViewSlots slots, uint32_t vol, const VolumeIndex& index,
                             const SpaceFilter& filter, const Clock& clock);

}  // namespace vorlisk
