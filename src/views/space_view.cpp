// The space-view generation and the filtered size view (see space_view.h).
#include "views/space_view.h"

#include <algorithm>
#include <limits>

#include "common/saturating.h"
#include "index/marks.h"

namespace vorlisk {
namespace {

// The slot's value for this location and count, emptied first when it is another's.
ParentIndex& parent_slot_for(std::optional<ParentIndex>& slot, uint32_t vol, const VolumeIndex& index) {
  if (!slot || slot->vol != vol || slot->generation != index.generation ||
      slot->entry_count != index.records.size()) {
    slot = ParentIndex{vol, index.generation, index.records.size(), nullptr, nullptr};
  }
  return *slot;
}

}  // namespace

std::vector<uint32_t> parent_links(const VolumeIndex& index) {
  const size_t n = index.records.size();
  Frn max_frn = 0;
  index.by_frn.for_each([&](uint64_t frn, uint32_t) { max_frn = std::max(max_frn, frn); });
  // Record numbers of a volume or a walk are dense: an array indexed by number
  // answers far faster than the hash map, whose every probe misses the cache.
  if (max_frn > 4 * uint64_t{n} + 1024) return parent_record_indexes(index);
  std::vector<uint32_t> dense(max_frn + 1, NO_RECORD);
  index.by_frn.for_each([&](uint64_t frn, uint32_t i) {
    if (frn <= max_frn) dense[frn] = i;
  });
  std::vector<uint32_t> parents(n);
  for (size_t i = 0; i < n; ++i) {
    const Frn p = index.records[i].parent_frn;
    parents[i] = p == ROOT_FRN || p > max_frn ? NO_RECORD : dense[p];
  }
  return parents;
}

void raise_space_gen(std::atomic<uint64_t>& space_gen, uint64_t gen) {
  uint64_t current = space_gen.load();
  while (gen > current && !space_gen.compare_exchange_weak(current, gen)) {
  }
}

ChildTable ChildTable::build(const VolumeIndex& index) { return build(index, parent_links(index)); }

ChildTable ChildTable::build(const VolumeIndex& index, const std::vector<uint32_t>& raw_parents) {
  const size_t n = index.records.size();
  ChildTable table;
  table.starts_.assign(n + 1, 0);
  FrnMap<uint32_t> loose_counts;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = raw_parents[i];
    if (p != NO_RECORD) {
      ++table.starts_[p + 1];
    } else {
      ++loose_counts[index.records[i].parent_frn];
    }
  }
  for (size_t j = 0; j < n; ++j) table.starts_[j + 1] += table.starts_[j];
  uint32_t at = table.starts_[n];
  FrnMap<uint32_t> loose_next;
  table.loose_groups_.reserve(loose_counts.size());
  loose_counts.for_each([&](uint64_t parent, uint32_t count) {
    table.loose_groups_[parent] = (uint64_t{at} << 32) | count;
    loose_next[parent] = at;
    at += count;
  });
  std::vector<uint32_t> next(table.starts_.begin(), table.starts_.end() - 1);
  table.order_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = raw_parents[i];
    const uint32_t slot = p != NO_RECORD ? next[p]++ : (*loose_next.find(index.records[i].parent_frn))++;
    table.order_[slot] = static_cast<uint32_t>(i);
  }
  return table;
}

std::span<const uint32_t> ChildTable::children_of(const VolumeIndex& index, Frn parent,
                                                  std::vector<uint32_t>& scratch) const {
  if (parent != ROOT_FRN) {
    if (const uint32_t* j = index.by_frn.find(parent); j && *j + 1 < starts_.size()) {
      return std::span<const uint32_t>(order_).subspan(starts_[*j], starts_[*j + 1] - starts_[*j]);
    }
  }
  if (const uint64_t* group = loose_groups_.find(parent)) {
    return std::span<const uint32_t>(order_).subspan(*group >> 32, *group & 0xFFFF'FFFFU);
  }
  // No group: a number that never had a record, or a folder marked deleted since.
  scratch.clear();
  if (parent == ROOT_FRN) return {};
  for (uint32_t i = 0; i < index.records.size(); ++i) {
    if (index.records[i].parent_frn == parent) scratch.push_back(i);
  }
  return scratch;
}

std::vector<uint32_t> build_parent_of(const VolumeIndex& index) {
  return build_parent_of(index, parent_links(index));
}

std::vector<uint32_t> build_parent_of(const VolumeIndex& index, std::vector<uint32_t> parents) {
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
  view.generation = index.generation;
  view.entry_count = n;
  view.filter = filter;
  view.subtree_bytes.assign(n, 0);
  view.newest_mtime_ms.assign(n, NO_NEWEST_MTIME);
  const int64_t older_cut = filter.older_days ? now_ms - int64_t{*filter.older_days} * MS_PER_DAY : 0;
  const int64_t younger_cut =
      filter.younger_days ? now_ms - int64_t{*filter.younger_days} * MS_PER_DAY : 0;
  // First every passing file credits itself and its folder; a folder's values
  // then hold just what lies directly in it, which its one climb carries up.
  std::vector<bool> listed(n, false);
  std::vector<uint32_t> folders;
  for (size_t i = 0; i < n; ++i) {
    const IndexRecord& r = index.records[i];
    // A further name of a file counted elsewhere adds nothing, as in the totals.
    if (r.deleted || r.is_dir || r.extra_link) continue;
    if (filter.min_bytes && !(r.alloc_size > *filter.min_bytes)) continue;
    if (filter.older_days && !(r.mtime_ms != 0 && r.mtime_ms < older_cut)) continue;
    if (filter.younger_days && !(r.mtime_ms != 0 && r.mtime_ms >= younger_cut)) continue;
    view.filtered_total = sat_add_u64(view.filtered_total, r.alloc_size);
    view.subtree_bytes[i] = sat_add_u64(view.subtree_bytes[i], r.alloc_size);
    view.newest_mtime_ms[i] = std::max(view.newest_mtime_ms[i], r.mtime_ms);
    uint32_t p = parent_of[i];
    if (p == NO_RECORD) continue;
    if (!index.records[p].is_dir) {
      // A file below a file (a damaged index): this one climbs on its own.
      for (size_t ancestors = 1; p != NO_RECORD; ++ancestors, p = parent_of[p]) {
        view.subtree_bytes[p] = sat_add_u64(view.subtree_bytes[p], r.alloc_size);
        view.newest_mtime_ms[p] = std::max(view.newest_mtime_ms[p], r.mtime_ms);
        if (ancestors == VIEW_MAX_ANCESTORS) break;
      }
      continue;
    }
    if (!listed[p]) {
      listed[p] = true;
      folders.push_back(p);
    }
    view.subtree_bytes[p] = sat_add_u64(view.subtree_bytes[p], r.alloc_size);
    view.newest_mtime_ms[p] = std::max(view.newest_mtime_ms[p], r.mtime_ms);
  }
  std::vector<std::pair<uint64_t, int64_t>> direct;
  direct.reserve(folders.size());
  for (uint32_t f : folders) direct.emplace_back(view.subtree_bytes[f], view.newest_mtime_ms[f]);
  // The folder is its files' first ancestor; its climb goes on to their 257th.
  for (size_t k = 0; k < folders.size(); ++k) {
    const auto [bytes, newest] = direct[k];
    uint32_t node = parent_of[folders[k]];
    for (size_t ancestors = 2; node != NO_RECORD && ancestors <= VIEW_MAX_ANCESTORS; ++ancestors) {
      view.subtree_bytes[node] = sat_add_u64(view.subtree_bytes[node], bytes);
      view.newest_mtime_ms[node] = std::max(view.newest_mtime_ms[node], newest);
      node = parent_of[node];
    }
  }
  return view;
}

HeldView filtered_space_view(SpaceViewSlots slots, uint32_t vol, const VolumeIndex& index,
                             const SpaceFilter& filter, const Clock& clock) {
  auto view = slots.view.lock();
  if (*view && (*view)->matches(vol, index, filter)) return HeldView(std::move(view));
  std::shared_ptr<const std::vector<uint32_t>> parent_of;
  {
    auto parents = slots.parents.lock();
    ParentIndex& entry = parent_slot_for(*parents, vol, index);
    if (!entry.parent_of) {
      // The listing and the tree ask for the child table next: one lookup pass serves both.
      std::vector<uint32_t> raw = parent_links(index);
      if (!entry.children) entry.children = std::make_shared<const ChildTable>(ChildTable::build(index, raw));
      entry.parent_of = std::make_shared<const std::vector<uint32_t>>(build_parent_of(index, std::move(raw)));
    }
    parent_of = entry.parent_of;
  }
  view->reset();  // the old arrays go before the new ones are allocated
  *view = build_filtered_view(vol, index, *parent_of, filter, clock.wall_now_ms());
  return HeldView(std::move(view));
}

}  // namespace vorlisk
