/*
 * Takes each size from one of two sources: the filtered view when a filter is set, otherwise the
 * index itself.
 */
#include "views/child_walk.h"

namespace vorlisk {

ChildWalk::ChildWalk(ViewContext& ctx, uint32_t vol, const VolumeIndex& index, const SpaceFilter& filter,
                     bool by_age, std::optional<uint64_t> gen)
    : index_(index), filtered_(filter.any()), watch_(gen, ctx.space_gen) {
  // Lock order: the view slot, then (inside cached_child_table) the parent slot.
  if (filtered_ || by_age) view_.emplace(filtered_space_view(ctx.slots, vol, index, filter, ctx.clock));
  table_ = cached_child_table(ctx.slots.parents, vol, index);
}

ChildSize ChildWalk::measure(uint32_t i) const {
  const IndexRecord& r = index_.records[i];
  ChildSize out{0, r.mtime_ms, i};
  if (filtered_) {
    out.size = (*view_)->subtree_bytes[i];
  } else {
    out.size = r.is_dir ? index_.folder_bytes(r.frn) : counted_bytes(r);
  }
  // With by_age and no filter the view serves only this time, and sizes still come from the index.
  // A folder without a newest time keeps its own mtime_ms.
  if (r.is_dir && view_ && (*view_)->newest_mtime_ms[i] != NO_NEWEST_MTIME) out.mtime_ms = (*view_)->newest_mtime_ms[i];
  return out;
}

uint64_t ChildWalk::folder_size(Frn frn) const {
  if (!filtered_) return index_.folder_bytes(frn);
  if (frn == ROOT_FRN) return (*view_)->filtered_total;
  const uint32_t* i = index_.by_frn.find(frn);
  // Under filters, a folder number that by_frn does not hold counts as 0 bytes.
  return i ? (*view_)->subtree_bytes[*i] : 0;
}

}  // namespace vorlisk
