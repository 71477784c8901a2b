// The quick search takes the first 2,000 matches in discovery order (volumes in
// root order, records ascending) and ranks them by path length, which it reads
// from the name block and per-folder lengths without building a path; only the
// candidates of equal length that compete for the rows kept get their
// lower-cased paths built, and the rows of the kept few their display paths.
#include "query/quick_search.h"

#include <algorithm>
#include <tuple>

#include "common/path_style.h"
#include "query/query_eval.h"

namespace vorlisk {

namespace {

// The byte length of record_path for records of one volume, without building
// the paths: a folder's length, depth and whether it ends with the separator
// are kept once computed, so candidates below the same folders share the walk
// up. Where every live record owns its Frn and the folder numbering is in
// step, the walk follows the index's folder columns (a load per level from a
// compact array) instead of looking each parent's Frn up in the map. Where the
// length could differ from the path built (a chain deeper than a path keeps, a
// cycle, a record that does not own its Frn) the path is built.
class PathLengths {
 public:
  explicit PathLengths(const VolumeIndex& volume)
      : volume_(volume),
        separator_(PathStyle::of_root(volume.root).separator()),
        linked_(linked(volume)) {
    root_ = pack(volume.root.size(), 0, !volume.root.empty() && volume.root.back() == separator_);
    orphan_ = extend(root_, "<orphan>");
  }

  // Whether the parents of `volume`'s live records are followed by its folder
  // columns.
  static bool linked(const VolumeIndex& volume) {
    return volume.frns_owned && volume.parent_index.size() == volume.records.size() && volume.folders_in_step();
  }

  // Brings the folder columns, rows and names of every folder above the
  // records `records` of a linked volume into the cache, a level of the
  // chains at a time: the loads of one level do not wait for each other, where
  // of() walking one chain after another waits for each load in turn.
  static void warm_chains(const VolumeIndex& volume, const std::vector<uint32_t>& records) {
    const uint32_t folders = static_cast<uint32_t>(volume.folder_records.size());
    FrnMap<uint8_t> seen;
    std::vector<uint32_t> level, next, all;
    constexpr size_t AHEAD = 16;
    for (size_t j = 0; j < records.size(); ++j) {
      if (j + AHEAD < records.size()) __builtin_prefetch(&volume.parent_folders[records[j + AHEAD]]);
      const uint32_t parent = volume.parent_folders[records[j]];
      if (parent < folders && !seen.find(parent)) {
        seen.insert_or_assign(parent, 1);
        level.push_back(parent);
      }
    }
    for (size_t depth = 0; !level.empty() && depth <= MAX_PATH_COMPONENTS; ++depth) {
      for (uint32_t f : level) {
        __builtin_prefetch(&volume.folder_parents[f]);
        __builtin_prefetch(&volume.folder_records[f]);
      }
      next.clear();
      for (uint32_t f : level) {
        const uint32_t parent = volume.folder_parents[f];
        if (parent < folders && !seen.find(parent)) {
          seen.insert_or_assign(parent, 1);
          next.push_back(parent);
        }
      }
      all.insert(all.end(), level.begin(), level.end());
      level.swap(next);
    }
    for (uint32_t f : all) {
      __builtin_prefetch(volume.records.data() + volume.folder_records[f]);
      __builtin_prefetch(volume.records.data() + volume.folder_records[f] + 1);
    }
    for (uint32_t f : all) {
      const size_t offset = volume.records[volume.folder_records[f]].name_offset;
      __builtin_prefetch(volume.names.data() + std::min(offset, volume.names.size()));
    }
  }

  size_t of(uint32_t record) {
    const IndexRecord& r = volume_.records[record];
    if (linked_ && !r.deleted) {
      const uint64_t parent = parent_state(volume_.parent_folders[record]);
      if (parent != UNLINKED) {
        const uint64_t state = extend(parent, volume_.name(record));
        if (state != DEEP) return static_cast<size_t>(state >> 16);
        return record_path(volume_, r.frn).size();
      }
    }
    const Frn frn = r.frn & FRN_MASK;
    const uint32_t* self = frn == ROOT_FRN ? nullptr : volume_.by_frn.find(frn);
    if (self && *self == record) {
      const uint64_t state = extend(node(r.parent_frn), volume_.name(record));
      if (state != DEEP) return static_cast<size_t>(state >> 16);
    }
    return record_path(volume_, r.frn).size();
  }

 private:
  static constexpr uint64_t DEEP = ~uint64_t{0};
  // A parent that the folder columns cannot name (a record that is no folder):
  // the lookup by Frn answers.
  static constexpr uint64_t UNLINKED = DEEP - 1;

  static uint64_t pack(uint64_t length, uint64_t depth, bool ends_with_separator) {
    return length << 16 | depth << 1 | (ends_with_separator ? 1 : 0);
  }

  uint64_t extend(uint64_t parent, std::string_view name) const {
    const uint64_t depth = ((parent >> 1) & 0x7FFF) + 1;
    if (parent == DEEP || depth > MAX_PATH_COMPONENTS) return DEEP;
    const uint64_t length = (parent >> 16) + ((parent & 1) ? 0 : 1) + name.size();
    return pack(length, depth, name.empty() || name.back() == separator_);
  }

  // The state of the path below the parent that a FOLDER_ code or a folder
  // number names, by the folder columns; UNLINKED where a chain meets a
  // parent that is no folder.
  uint64_t parent_state(uint32_t folder) {
    if (folder == FOLDER_ROOT) return root_;
    if (folder == FOLDER_ORPHAN) return orphan_;
    if (folder == FOLDER_NONE) return UNLINKED;
    if (const uint64_t* known = folder_memo_.find(folder)) return *known;
    chain_.clear();
    chain_.push_back(folder);
    uint64_t state;
    while (true) {
      const uint32_t parent = volume_.folder_parents[chain_.back()];
      if (parent == FOLDER_ROOT) {
        state = root_;
        break;
      }
      if (parent == FOLDER_ORPHAN) {
        state = orphan_;
        break;
      }
      if (parent == FOLDER_NONE) return UNLINKED;
      if (const uint64_t* known = folder_memo_.find(parent)) {
        state = *known;
        break;
      }
      if (chain_.size() > MAX_PATH_COMPONENTS) {
        state = DEEP;
        break;
      }
      chain_.push_back(parent);
    }
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      state = extend(state, volume_.name(volume_.folder_records[*it]));
      folder_memo_.insert_or_assign(*it, state);
    }
    return state;
  }

  // The state of the path of the folder `frn` (the root, the orphan marker or a record).
  uint64_t node(Frn frn) {
    if (frn == ROOT_FRN) return root_;
    const uint32_t* first = volume_.by_frn.find(frn);
    if (!first) return orphan_;
    if (const uint64_t* known = memo_.find(*first)) return *known;
    chain_.clear();
    chain_.push_back(*first);
    uint64_t state;
    while (true) {
      const Frn parent = volume_.records[chain_.back()].parent_frn;
      if (parent == ROOT_FRN) {
        state = root_;
        break;
      }
      const uint32_t* p = volume_.by_frn.find(parent);
      if (!p) {
        state = orphan_;
        break;
      }
      if (const uint64_t* known = memo_.find(*p)) {
        state = *known;
        break;
      }
      if (chain_.size() > MAX_PATH_COMPONENTS) {
        state = DEEP;
        break;
      }
      chain_.push_back(*p);
    }
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      state = extend(state, volume_.name(*it));
      memo_.insert_or_assign(*it, state);
    }
    return state;
  }

  const VolumeIndex& volume_;
  char separator_;
  uint64_t root_ = 0;
  uint64_t orphan_ = 0;
  bool linked_;  // parents by the folder columns
  FrnMap<uint64_t> memo_;         // record index -> packed state
  FrnMap<uint64_t> folder_memo_;  // folder number -> packed state
  std::vector<uint32_t> chain_;
};

}  // namespace

std::vector<ResultRow> quick_search_rows(const VolumeMap& volumes, std::string_view text,
                                         std::optional<uint64_t> limit, const Clock& clock) {
  const uint64_t wanted = !limit ? QUICK_SEARCH_DEFAULT_LIMIT
                          : *limit == 0 ? 1
                                        : std::min(*limit, QUICK_SEARCH_MAX_LIMIT);
  const ParsedQuery query = parse_query(text, clock);  // include_system and use_alloc stay false
  std::vector<ResultRow> rows;
  if (is_empty_query(query)) return rows;

  std::vector<VolumeRef> refs = collect_volume_refs(volumes);
  sort_volume_order(refs);
  struct Candidate {
    const VolumeIndex* volume;
    uint32_t record;
  };
  std::vector<Candidate> candidates;
  std::vector<uint32_t> records;
  for (const VolumeRef& ref : refs) {
    if (candidates.size() >= QUICK_SEARCH_MAX_CANDIDATES) break;
    records.clear();
    // Only the first matches in record order can become candidates, so the
    // evaluation stops there: the same candidates as a whole-volume evaluation.
    EvalOptions options;
    options.max_hits = QUICK_SEARCH_MAX_CANDIDATES - candidates.size();
    run_query_on_volume(*ref.index, query, records, options);
    for (uint32_t r : records) candidates.push_back({ref.index, r});
  }
  if (candidates.size() >= 2) {
    // Sorted by path length first; the lower-cased paths are built only for the
    // runs of equal length that reach into the rows kept.
    std::vector<PathLengths> lengths;  // one per volume, in discovery order
    std::vector<std::pair<size_t, uint32_t>> by_length;  // (length, position)
    by_length.reserve(candidates.size());
    // Each linked volume's folder chains, warmed a level at a time first.
    std::vector<uint32_t> run_records;
    for (size_t begin = 0; begin < candidates.size();) {
      const VolumeIndex& volume = *candidates[begin].volume;
      size_t end = begin;
      run_records.clear();
      for (; end < candidates.size() && candidates[end].volume == &volume; ++end) {
        run_records.push_back(candidates[end].record);
      }
      if (PathLengths::linked(volume)) PathLengths::warm_chains(volume, run_records);
      begin = end;
    }
    const VolumeIndex* last_volume = nullptr;
    constexpr size_t RECORD_AHEAD = 16, SLOTS_AHEAD = 8;
    for (uint32_t k = 0; k < candidates.size(); ++k) {
      // Every candidate's first lookups miss the cache: they are started ahead.
      if (k + RECORD_AHEAD < candidates.size()) {
        const Candidate& ahead = candidates[k + RECORD_AHEAD];
        __builtin_prefetch(&ahead.volume->records[ahead.record]);
        if (PathLengths::linked(*ahead.volume)) __builtin_prefetch(&ahead.volume->parent_folders[ahead.record]);
      }
      if (k + SLOTS_AHEAD < candidates.size()) {
        const Candidate& ahead = candidates[k + SLOTS_AHEAD];
        const IndexRecord& r = ahead.volume->records[ahead.record];
        if (!PathLengths::linked(*ahead.volume)) {
          ahead.volume->by_frn.prefetch(r.frn & FRN_MASK);
          ahead.volume->by_frn.prefetch(r.parent_frn);
        }
        __builtin_prefetch(ahead.volume->names.data() + std::min<size_t>(r.name_offset, ahead.volume->names.size()));
      }
      const Candidate& c = candidates[k];
      if (c.volume != last_volume) lengths.emplace_back(*c.volume);
      last_volume = c.volume;
      by_length.emplace_back(lengths.back().of(c.record), k);
    }
    std::sort(by_length.begin(), by_length.end());
    std::vector<uint32_t> order;
    order.reserve(by_length.size());
    for (const auto& entry : by_length) order.push_back(entry.second);
    for (size_t run = 0; run < order.size() && run < wanted;) {
      size_t end = run + 1;
      while (end < order.size() && by_length[end].first == by_length[run].first) ++end;
      if (end - run >= 2) {
        std::vector<std::pair<std::string, uint32_t>> keys;
        keys.reserve(end - run);
        for (size_t j = run; j < end; ++j) {
          const Candidate& c = candidates[order[j]];
          keys.emplace_back(lower_record_path(*c.volume, c.volume->records[c.record].frn), order[j]);
        }
        std::sort(keys.begin(), keys.end());
        for (size_t j = run; j < end; ++j) order[j] = keys[j - run].second;
      }
      run = end;
    }
    apply_permutation(candidates, order);
  }
  if (candidates.size() > wanted) candidates.resize(wanted);
  rows.reserve(candidates.size());
  for (const Candidate& c : candidates) rows.push_back(make_result_row(*c.volume, c.record, /*use_alloc=*/false));
  return rows;
}

HiddenMatches quick_search_hidden(const VolumeMap& volumes, std::string_view text, const Clock& clock) {
  ParsedQuery query = parse_query(text, clock);
  HiddenMatches hidden;
  if (is_empty_query(query)) return hidden;
  query.include_system = true;
  std::vector<uint32_t> records;
  for (const VolumeRef& ref : collect_volume_refs(volumes)) {
    records.clear();
    EvalOptions options;
    options.max_hits = QUICK_SEARCH_MAX_CANDIDATES + 1 - hidden.count;
    run_query_on_volume(*ref.index, query, records, options);
    for (uint32_t r : records) hidden.count += ref.index->records[r].system ? 1 : 0;
    if (hidden.count > QUICK_SEARCH_MAX_CANDIDATES) {
      hidden.count = QUICK_SEARCH_MAX_CANDIDATES;
      hidden.more = true;
      break;
    }
  }
  return hidden;
}

}  // namespace vorlisk
