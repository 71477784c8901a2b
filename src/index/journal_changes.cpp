// Applying journal changes to a volume index: hash lookups and appends only, so a
// batch can be applied while the volumes lock is held. Sizes and totals are
// u64 values that a change moves by signed amounts; the arithmetic is done in
// 128 bits and clamped to [0, u64 max], so neither a size past 2^63 nor an index
// whose totals were already off can make a total wrap or go negative.
#include "index/journal_changes.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "index/excludes.h"
#include "index/marks.h"
#include "index/parallel.h"
#include "index/subtree_removal.h"
#include "text/text.h"
#include "common/saturating.h"

namespace vorlisk {
namespace {

using Wide = __int128;

uint64_t clamp_u64(Wide value) { return value <= 0 ? 0 : saturate_u64(static_cast<unsigned __int128>(value)); }

uint64_t increment(uint64_t counter) {
  return counter == std::numeric_limits<uint64_t>::max() ? counter : counter + 1;
}

int64_t to_mtime(uint64_t mtime_ms) {
  return mtime_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(mtime_ms);
}

void add_dir_bytes_wide(VolumeIndex& index, Frn frn, Wide delta) {
  const auto add = [&](Frn f) {
    uint64_t& total = index.dir_bytes[f];
    total = clamp_u64(static_cast<Wide>(total) + delta);
  };
  add(frn);
  if (frn == ROOT_FRN || index.by_frn.empty()) return;
  // Every ancestor once, at any depth: the chain ends at the root, at a parent
  // without a record (whose entry still takes the change), or where a cycle
  // comes back to a folder already counted.
  thread_local std::vector<uint32_t> chain;
  collect_path_chain(index, frn, chain);
  for (size_t k = 0; k < chain.size(); ++k) {
    const Frn up = index.records[chain[k]].parent_frn;
    // Only the last link can lead back into the chain: that is the cycle.
    if (k + 1 == chain.size() && up != ROOT_FRN && index.by_frn.contains(up)) return;
    add(up);
  }
}

// Whether one more record named `name` fits the index's 32-bit limits. Full
// lower-casing grows a name by less than three times its bytes, so the exact
// lower-cased length is only worked out close to the limit.
bool can_append(const VolumeIndex& index, std::string_view name) {
  const uint64_t records = uint64_t{index.records.size()} + 1;
  const uint64_t names = uint64_t{index.names.size()} + name.size() + 1;
  uint64_t lower = uint64_t{index.name_arena.size()} + 3 * uint64_t{name.size()} + 1;
  if (fits_index_limits(records, names, lower)) return true;
  lower = uint64_t{index.name_arena.size()} + to_lower_full(name).size() + 1;
  return fits_index_limits(records, names, lower);
}

class BatchApplier {
 public:
  BatchApplier(VolumeIndex& index, const ChangeReport& report, const ExcludeReader& reader)
      : index_(index), report_(report), reader_(reader) {}

  uint64_t applied() const { return applied_; }

  // The children of every Frn whose by_frn entry this batch moved, relinked at once.
  void relink() const { relink_children(index_, old_records_, fresh_frns_); }

  void operator()(const JournalDelete& change) {
    std::string path = record_path(index_, change.frn);
    const Frn deleted[] = {change.frn};
    if (!index_.by_frn.find(change.frn)) return;
    note_relink(change.frn);
    if (remove_subtrees(index_, deleted, change.with_subtree ? Descendants::Removed : Descendants::Kept) == 0) return;
    // The bytes of a file of several names move to a name that stays.
    if (const uint64_t group = index_.link_names.set(change.frn, 0); group != 0) settle_link_group(group);
    line("- " + path);
  }

  void operator()(const JournalModified& change) {
    IndexRecord* r = live_record(change.frn);
    if (!r && change.frn == ROOT_FRN) {  // the location's own folder, which has no record
      if ((change.folder_time || change.relisted_folder) && change.alloc_size != ALLOC_AS_SIZE &&
          change.alloc_size != index_.root_alloc_size) {
        set_root_alloc_size(index_, change.alloc_size);
        line(fmt::format("~ {} ({} bytes)", index_.root, index_.folder_bytes(ROOT_FRN)));
      }
      return;
    }
    if (!r) return;
    const int64_t mtime = to_mtime(change.mtime_ms);
    if (r->is_dir) {  // a folder's own time, and after a re-list whether it could be listed
      if (change.relisted_folder) {
        const bool unreadable = change.unreadable;
        const bool new_blocks = change.alloc_size != ALLOC_AS_SIZE && change.alloc_size != r->alloc_size;
        if ((mtime == 0 || mtime == r->mtime_ms) && unreadable == (r->unreadable != 0) && !new_blocks) return;
        if (mtime != 0) index_.set_record_mtime(record_of(r), mtime);
        if (new_blocks) set_folder_blocks(*r, change.alloc_size);
        r->unreadable = unreadable ? 1 : 0;
        line(fmt::format("~ {} (folder)", record_path(index_, change.frn)));
        return;
      }
      if (!change.folder_time || mtime == 0 || mtime == r->mtime_ms) return;
      index_.set_record_mtime(record_of(r), mtime);
      if (change.alloc_size != ALLOC_AS_SIZE) set_folder_blocks(*r, change.alloc_size);
      line(fmt::format("~ {} ({} bytes)", record_path(index_, change.frn), index_.folder_bytes(change.frn)));
      return;
    }
    const uint64_t alloc = change.on_disk();
    if (change.inode != 0 && link_of(change.frn) != change.inode) {
      const uint64_t left = index_.link_names.set(change.frn, change.inode);
      settle_link_group(change.inode);
      if (left != 0) settle_link_group(left);
    }
    if (change.size == r->size && alloc == r->alloc_size && (mtime == 0 || mtime == r->mtime_ms)) return;
    const Wide delta = static_cast<Wide>(alloc) - static_cast<Wide>(r->alloc_size);
    r->size = change.size;
    r->alloc_size = alloc;
    if (mtime != 0) index_.set_record_mtime(record_of(r), mtime);
    if (r->extra_link) {  // counted under another name: no total moves
      line(fmt::format("~ {} ({} bytes)", record_path(index_, change.frn), change.size));
      return;
    }
    index_.total_bytes = clamp_u64(static_cast<Wide>(index_.total_bytes) + delta);
    add_dir_bytes_wide(index_, r->parent_frn, delta);
    line(fmt::format("~ {} ({} bytes)", record_path(index_, change.frn), change.size));
  }

  void operator()(const JournalUpsert& change) {
    // A renamed further name of a file stays one; a re-list says so itself.
    bool extra_link = change.extra_link && !change.is_dir;
    uint64_t retired_own = 0;  // the own blocks of the folder record this one replaces
    // A folder's own blocks as read, else as they were (a change that moves
    // a folder may not read them).
    IndexRecord* had = live_record(change.frn);
    const uint64_t alloc = !change.is_dir                          ? change.on_disk()
                           : change.alloc_size != ALLOC_AS_SIZE   ? change.alloc_size
                           : had && had->is_dir                   ? had->alloc_size
                                                                  : 0;
    const int64_t mtime = to_mtime(change.mtime_ms);
    if (IndexRecord* r = had) {
      const uint32_t i = static_cast<uint32_t>(r - index_.records.data());
      if (r->parent_frn == change.parent && index_.name(i) == change.name && r->is_dir == change.is_dir &&
          change.size == r->size && alloc == r->alloc_size &&
          (change.inode == 0 || link_of(change.frn) == change.inode)) {
        return;  // the same entry: a time of its own comes as a Modified
      }
      if (!can_append(index_, change.name)) return;
      extra_link = extra_link ||
                   (r->extra_link && !change.is_dir && (change.inode == 0 || link_of(change.frn) == change.inode));
      if (r->is_dir) retired_own = r->alloc_size;
      retire_record(index_, *r, /*keep_folder_total=*/true);
    } else if (!can_append(index_, change.name)) {
      return;
    }
    // A name of a file that another live name already counts is a further name.
    // A change without a file number (a journal's) leaves the groups as they are.
    uint64_t left_group = 0;
    if (change.is_dir || change.inode != 0) left_group = index_.link_names.set(change.frn, change.is_dir ? 0 : change.inode);
    if (!change.is_dir && change.inode != 0 && !extra_link) extra_link = counted_elsewhere(change.inode, change.frn);
    note_relink(change.frn);
    const uint32_t added = append_record(index_, change.frn, change.parent, change.name, change.is_dir, change.size,
                                         alloc, mtime, excludes());
    if (extra_link && added != NO_RECORD) index_.records[added].extra_link = 1;
    if (change.unreadable && change.is_dir && added != NO_RECORD) index_.records[added].unreadable = 1;
    if (change.is_dir) {
      index_.dirs = increment(index_.dirs);
      // What the folder's total held before (its own blocks then and all
      // below it) moves to the new parents; its own blocks as they are now
      // then replace those it had.
      const uint64_t moved = index_.folder_bytes(change.frn);
      if (moved != 0) add_dir_bytes_wide(index_, change.parent, moved);
      const Wide own_change = static_cast<Wide>(alloc) - static_cast<Wide>(retired_own);
      index_.total_bytes = clamp_u64(static_cast<Wide>(index_.total_bytes) + static_cast<Wide>(alloc));
      if (own_change != 0) add_dir_bytes_wide(index_, change.frn, own_change);
    } else {
      index_.files = increment(index_.files);
      const uint64_t counted = extra_link ? 0 : alloc;
      index_.total_bytes = clamp_u64(static_cast<Wide>(index_.total_bytes) + counted);
      if (counted != 0) add_dir_bytes_wide(index_, change.parent, counted);
    }
    if (left_group != 0 && left_group != change.inode) settle_link_group(left_group);
    line("+ " + record_path(index_, change.frn));
  }

 private:
  uint64_t link_of(Frn frn) const {
    auto it = index_.link_names.inode_of.find(frn);
    return it == index_.link_names.inode_of.end() ? 0 : it->second;
  }

  // Whether a live name of file `inode` other than `frn` counts its bytes.
  bool counted_elsewhere(uint64_t inode, Frn frn) {
    auto group = index_.link_names.names_of.find(inode);
    if (group == index_.link_names.names_of.end()) return false;
    for (Frn other : group->second) {
      const IndexRecord* o = other == frn ? nullptr : live_record(other);
      if (o && !o->extra_link) return true;
    }
    return false;
  }

  // Exactly one live name of file `inode` counts its bytes (the first one
  // recorded): the others count none.
  void settle_link_group(uint64_t inode) {
    auto group = index_.link_names.names_of.find(inode);
    if (group == index_.link_names.names_of.end()) return;
    std::vector<Frn> names = group->second;  // the group may change below
    bool counted = false;
    for (Frn name : names) {
      IndexRecord* r = live_record(name);
      if (!r || r->is_dir) {
        index_.link_names.set(name, 0);
        continue;
      }
      const bool extra = counted;
      counted = true;
      if ((r->extra_link != 0) == extra) continue;
      const Wide delta = extra ? -static_cast<Wide>(r->alloc_size) : static_cast<Wide>(r->alloc_size);
      r->extra_link = extra ? 1 : 0;
      index_.total_bytes = clamp_u64(static_cast<Wide>(index_.total_bytes) + delta);
      add_dir_bytes_wide(index_, r->parent_frn, delta);
    }
  }

  uint32_t record_of(const IndexRecord* r) const { return static_cast<uint32_t>(r - index_.records.data()); }

  // A folder's own blocks: in its total, its ancestors' and the index's.
  void set_folder_blocks(IndexRecord& r, uint64_t alloc) {
    if (alloc == r.alloc_size) return;
    const Wide delta = static_cast<Wide>(alloc) - static_cast<Wide>(r.alloc_size);
    r.alloc_size = alloc;
    index_.total_bytes = clamp_u64(static_cast<Wide>(index_.total_bytes) + delta);
    add_dir_bytes_wide(index_, r.frn, delta);
  }

  IndexRecord* live_record(Frn frn) {
    IndexRecord* r = index_.find(frn);
    return r && !r->deleted ? r : nullptr;
  }

  // Called before the by_frn entry of `frn` changes.
  void note_relink(Frn frn) {
    if (const uint32_t* old = index_.by_frn.find(frn)) old_records_.push_back(*old);
    else fresh_frns_.push_back(frn);
  }

  const std::vector<std::string>& excludes() {
    if (!excludes_) excludes_ = read_excludes(reader_);
    return *excludes_;
  }

  void line(std::string text) {
    ++applied_;
    if (report_) report_(std::move(text));
  }

  VolumeIndex& index_;
  const ChangeReport& report_;
  const ExcludeReader& reader_;
  std::optional<std::vector<std::string>> excludes_;
  std::vector<uint32_t> old_records_;
  std::vector<Frn> fresh_frns_;
  uint64_t applied_ = 0;
};

}  // namespace

uint64_t apply_journal_changes(VolumeIndex& index, std::span<const JournalChange> changes,
                               const ChangeReport& report, const ExcludeReader& excludes) {
  BatchApplier applier(index, report, excludes);
  for (const JournalChange& change : changes) std::visit(applier, change);
  applier.relink();
  if (applier.applied() != 0) renew_generation(index);
  return applier.applied();
}

uint32_t append_record(VolumeIndex& index, Frn frn, Frn parent_frn, std::string_view name,
                       bool is_dir, uint64_t size, uint64_t alloc_size, int64_t mtime_ms,
                       const std::vector<std::string>& excludes) {
  const RecordMarks marks = insertion_marks(index, parent_frn, name, is_dir, excludes);
  IndexRecord record;
  record.frn = frn;
  record.parent_frn = parent_frn;
  record.size = size;
  record.alloc_size = alloc_size;
  record.mtime_ms = mtime_ms;
  record.is_dir = is_dir ? 1 : 0;
  record.system = marks.system ? 1 : 0;
  record.excluded = marks.excluded ? 1 : 0;
  const uint32_t* before = index.by_frn.find(frn);
  const bool takes_live_number = before && !index.records[*before].deleted;
  const uint32_t i = index.push_record(record, name);
  if (i == NO_RECORD) return i;
  index.by_frn[frn] = i;
  if (index.parent_index.size() + 1 == index.records.size()) {
    index.parent_index.push_back(lookup_parent_index(index, i));
    index.link_parent_folder(i);
  } else {  // the array was out of step already: left to lookups
    index.parent_index.clear();
    index.parent_folders.clear();
    index.frns_owned = false;
  }
  if (takes_live_number || frn > FRN_MASK || frn == ROOT_FRN) index.frns_owned = false;
  return i;
}

void relink_children(VolumeIndex& index, std::span<const uint32_t> old_records, std::span<const Frn> fresh_frns) {
  using namespace index_detail;
  const size_t n = index.parent_index.size();
  if (n != index.records.size() || (old_records.empty() && fresh_frns.empty())) return;
  std::vector<uint64_t> moved((n + 63) / 64, 0);
  for (uint32_t r : old_records) {
    if (r < n) moved[r / 64] |= uint64_t{1} << (r % 64);
  }
  std::vector<Frn> fresh(fresh_frns.begin(), fresh_frns.end());
  std::sort(fresh.begin(), fresh.end());
  parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      const uint32_t p = index.parent_index[i];
      const bool stale = p != NO_RECORD ? p < n && (moved[p / 64] >> (p % 64) & 1)
                                        : !fresh.empty() && std::binary_search(fresh.begin(), fresh.end(),
                                                                               index.records[i].parent_frn);
      if (!stale) continue;
      index.parent_index[i] = lookup_parent_index(index, static_cast<uint32_t>(i));
      index.link_parent_folder(static_cast<uint32_t>(i));
    }
  });
}

void add_dir_bytes(VolumeIndex& index, Frn frn, int64_t delta) {
  add_dir_bytes_wide(index, frn, delta);
}

}  // namespace vorlisk
