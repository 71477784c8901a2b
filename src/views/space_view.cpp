// The space-view generation and the filtered size view (see space_view.h).
#include "views/space_view.h"

#include <algorithm>
#include <limits>

#include "index/marks.h"

namespace vorlisk {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The slot's value for this location and count, emptied first when it is another's.
ParentIndex& parent_slot_for(std::optional<ParentIndex>& slot, uint32_t vol, const VolumeIndex& index) {
  if (!slot || slot->vol != vol || slot->entry_count != index.records.size()) {
    slot = ParentIndex{vol, index.records.size(), nullptr, nullptr};
  }
  return *slot;
}

}  // namespace

void raise_space_gen(std::atomic<uint64_t>& space_gen, uint64_t gen) {
  uint64_t current = space_gen.load();
  while (gen > current && !space_gen.compare_exchange_weak(current, gen)) {
  }
}

ChildTable ChildTable::build(const VolumeIndex& index) {
  const size_t n = index.records.size();
  ChildTable table;
  std::vector<uint32_t> group_of(n);
  std::vector<uint32_t> counts;
  FrnMap<uint32_t> ids;
  for (size_t i = 0; i < n; ++i) {
    const Frn parent = index.records[i].parent_frn;
    if (i + 8 < n) ids.prefetch(index.records[i + 8].parent_frn);
    uint32_t* id = ids.find(parent);
    if (!id) {
      id = &ids[parent];
      *id = static_cast<uint32_t>(counts.size());
      counts.push_back(0);
    }
    group_of[i] = *id;
    ++counts[*id];
  }
  std::vector<uint32_t> next(counts.size());
  uint32_t at = 0;
  for (size_t g = 0; g < counts.size(); ++g) {
    next[g] = at;
    at += counts[g];
  }
  table.groups_.reserve(ids.size());
  ids.for_each([&](uint64_t parent, uint32_t id) {
    table.groups_[parent] = (uint64_t{next[id]} << 32) | counts[id];
  });
  table.order_.resize(n);
  for (size_t i = 0; i < n; ++i) table.order_[next[group_of[i]]++] = static_cast<uint32_t>(i);
  return table;
}

std::span<const uint32_t> ChildTable::children_of(Frn parent) const {
  const uint64_t* group = groups_.find(parent);
  if (!group) return {};
  return std::span<const uint32_t>(order_).subspan(*group >> 32, *group & 0xFFFF'FFFFU);
}

std::vector<uint32_t> build_parent_of(const VolumeIndex& index) {
  std::vector<uint32_t> parents = parent_record_indexes(index);
  for (size_t i = 0; i < parents.size(); ++i) {
    if (index.records[i].frn == ROOT_FRN) parents[i] = NO_RECORD;
  }
  break_parent_cycles(parents);
  return parents;
}

std::shared_ptr<const ChildTable> cached_child_table(Guarded<std::optional<ParentIndex>>& parents,
                                                     uint32_t vol, const VolumeIndex& index) {
  auto slot = parents.lock();
  ParentIndex& entry = parent_slot_for(*slot, vol, index);
  if (!entry.children) entry.children = std::make_shared<const ChildTable>(ChildTable::build(index));
  return entry.children;
}

FilteredSpaceView build_filtered_view(uint32_t vol, const VolumeIndex& index,
                                      const std::vector<uint32_t>& parent_of,
                                      const SpaceFilter& filter, int64_t now_ms) {
  const size_t n = index.records.size();
  FilteredSpaceView view;
  view.vol = vol;
  view.entry_count = n;
  view.filter = filter;
  view.subtree_bytes.assign(n, 0);
  view.newest_mtime_ms.assign(n, NO_NEWEST_MTIME);
  const int64_t older_cut = filter.older_days ? now_ms - int64_t{*filter.older_days} * MS_PER_DAY : 0;
  const int64_t younger_cut =
      filter.younger_days ? now_ms - int64_t{*filter.younger_days} * MS_PER_DAY : 0;
  for (size_t i = 0; i < n; ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted || r.is_dir) continue;
    if (filter.min_bytes && !(r.alloc_size > *filter.min_bytes)) continue;
    if (filter.older_days && !(r.mtime_ms != 0 && r.mtime_ms < older_cut)) continue;
    if (filter.younger_days && !(r.mtime_ms != 0 && r.mtime_ms >= younger_cut)) continue;
    view.filtered_total = sat_add(view.filtered_total, r.alloc_size);
    uint32_t node = static_cast<uint32_t>(i);
    for (size_t ancestors = 0;; ++ancestors) {
      view.subtree_bytes[node] = sat_add(view.subtree_bytes[node], r.alloc_size);
      view.newest_mtime_ms[node] = std::max(view.newest_mtime_ms[node], r.mtime_ms);
      if (ancestors == VIEW_MAX_ANCESTORS) break;
      node = parent_of[node];
      if (node == NO_RECORD) break;
    }
  }
  return view;
}

HeldView filtered_space_view(SpaceViewSlots slots, uint32_t vol, const VolumeIndex& index,
                             const SpaceFilter& filter, const NowMsFn& now_ms) {
  auto view = slots.view.lock();
  if (*view && (*view)->matches(vol, index.records.size(), filter)) return HeldView(std::move(view));
  std::shared_ptr<const std::vector<uint32_t>> parent_of;
  {
    auto parents = slots.parents.lock();
    ParentIndex& entry = parent_slot_for(*parents, vol, index);
    if (!entry.parent_of) {
      entry.parent_of = std::make_shared<const std::vector<uint32_t>>(build_parent_of(index));
    }
    parent_of = entry.parent_of;
  }
  view->reset();  // the old arrays go before the new ones are allocated
  *view = build_filtered_view(vol, index, *parent_of, filter, now_ms());
  return HeldView(std::move(view));
}

}  // namespace vorlisk
