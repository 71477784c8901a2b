// The removal walks the subtrees in pre-order (a record after its folder) and
// retires them in the reverse order, so every record goes before its folder:
// a file takes its bytes off each ancestor's total while the chain is still
// whole, and a folder, once all below it is gone, has nothing left to take off
// but what records outside the descent (a stale total) left there.
#include "index/subtree_removal.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/journal_changes.h"

namespace vorlisk {
namespace {

uint64_t decrement(uint64_t counter) { return counter == 0 ? 0 : counter - 1; }

// The record index of the live record of `frn`, or NO_RECORD.
uint32_t live_record(const VolumeIndex& index, Frn frn) {
  const uint32_t* found = index.by_frn.find(frn);
  return found && !index.records[*found].deleted ? *found : NO_RECORD;
}

// Appends to `order` (pre-order) every live record below the folders of `order`
// that it does not hold yet. `taken` holds the record indexes of `order`.
void collect_descendants(const VolumeIndex& index, std::unordered_set<uint32_t>& taken, std::vector<uint32_t>& order) {
  std::unordered_set<Frn> expanded;  // folder numbers whose children are taken
  std::vector<Frn> stack;
  for (uint32_t i : order) {
    const IndexRecord& r = index.records[i];
    if (r.is_dir && expanded.insert(r.frn).second) stack.push_back(r.frn);
  }
  if (stack.empty()) return;
  // Most removals (a file, an emptied folder) find nothing below: one look at
  // the parent links settles that without a table.
  bool any_below = false;
  for (uint32_t i = 0; i < index.records.size() && !any_below; ++i) {
    const IndexRecord& r = index.records[i];
    any_below = !r.deleted && expanded.contains(r.parent_frn) && !taken.contains(i);
  }
  if (!any_below) return;
  std::vector<std::pair<Frn, uint32_t>> by_parent;
  by_parent.reserve(index.records.size());
  for (uint32_t i = 0; i < index.records.size(); ++i) {
    if (!index.records[i].deleted) by_parent.emplace_back(index.records[i].parent_frn, i);
  }
  std::sort(by_parent.begin(), by_parent.end());
  while (!stack.empty()) {
    const Frn folder = stack.back();
    stack.pop_back();
    auto it = std::lower_bound(by_parent.begin(), by_parent.end(), std::pair<Frn, uint32_t>{folder, 0});
    for (; it != by_parent.end() && it->first == folder; ++it) {
      if (!taken.insert(it->second).second) continue;
      order.push_back(it->second);
      const IndexRecord& r = index.records[it->second];
      // A cycle of parent links comes back to a folder already expanded.
      if (r.is_dir && expanded.insert(r.frn).second) stack.push_back(r.frn);
    }
  }
}

// The folders whose totals a removal of `order` can move and that outlive it:
// the chains above the tops, whole at any depth, and the root.
std::vector<Frn> chains_above(const VolumeIndex& index, std::span<const uint32_t> tops) {
  std::vector<Frn> out{ROOT_FRN};
  std::vector<uint32_t> chain;
  for (uint32_t i : tops) {
    const Frn parent = index.records[i].parent_frn;
    if (parent == ROOT_FRN) continue;
    out.push_back(parent);
    collect_path_chain(index, parent, chain);
    for (uint32_t k : chain) out.push_back(index.records[k].parent_frn);
  }
  return out;
}

}  // namespace

void retire_record(VolumeIndex& index, IndexRecord& r, bool keep_folder_total) {
  r.deleted = 1;
  index.sync_record_flags(static_cast<uint32_t>(&r - index.records.data()));
  uint64_t bytes = 0;
  if (r.is_dir) {
    index.dirs = decrement(index.dirs);
    // The folder's total holds its own blocks; the files below it keep theirs
    // in the index's until they go themselves.
    bytes = index.folder_bytes(r.frn);
    index.total_bytes = index.total_bytes >= r.alloc_size ? index.total_bytes - r.alloc_size : 0;
    if (!keep_folder_total) index.dir_bytes.erase(r.frn);
  } else {
    index.files = decrement(index.files);
    // A further name of a file counted no bytes: its removal takes none.
    bytes = r.extra_link ? 0 : r.alloc_size;
    index.total_bytes = index.total_bytes >= bytes ? index.total_bytes - bytes : 0;
  }
  // add_dir_bytes takes a signed amount: a larger total goes in steps.
  while (bytes != 0) {
    const uint64_t step = std::min<uint64_t>(bytes, uint64_t{1} << 62);
    add_dir_bytes(index, r.parent_frn, -static_cast<int64_t>(step));
    bytes -= step;
  }
}

uint64_t remove_subtrees(VolumeIndex& index, std::span<const Frn> tops, Descendants below) {
  std::unordered_set<uint32_t> taken;
  std::vector<uint32_t> order;
  for (Frn frn : tops) {
    const uint32_t i = live_record(index, frn);
    if (i != NO_RECORD && taken.insert(i).second) order.push_back(i);
  }
  if (order.empty()) return 0;
  const std::vector<Frn> outliving = chains_above(index, order);
  if (below == Descendants::Removed) collect_descendants(index, taken, order);
  for (auto it = order.rbegin(); it != order.rend(); ++it) retire_record(index, index.records[*it], /*keep_folder_total=*/false);
  // by_frn last: the ancestors' chains stay whole while the totals move.
  for (uint32_t i : order) {
    const uint32_t* current = index.by_frn.find(index.records[i].frn);
    if (current && *current == i) index.by_frn.erase(index.records[i].frn);
  }
  // As in a build, a folder with no live file below it has no total.
  for (Frn f : outliving) {
    if (const uint64_t* total = index.dir_bytes.find(f); total && *total == 0) index.dir_bytes.erase(f);
  }
  renew_generation(index);
  return order.size();
}

}  // namespace vorlisk
