// System and excluded marks. The whole-index computation walks up each record's
// parent chain with an explicit stack until it meets an ancestor whose byte is
// already known, then unwinds, so every byte is computed once; the walk stops
// after MAX_PATH_COMPONENTS ancestors, which bounds cyclic chains. The skip
// test dispatches on the name's length and folds ASCII letters in place, without
// building lower-cased copies of millions of names.
#include "index/marks.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "common/path_style.h"
#include "index/parallel.h"
#include "text/text.h"

namespace vorlisk {
namespace {

constexpr uint8_t NOT_COMPUTED = 255;

// The two tiers of the skip list. Every candidate is rejected on its length
// before any byte is compared.
constexpr std::string_view SKIPPED_ANYWHERE[] = {
    "winsxs", "appdata", "windows.old", "$recycle.bin", "node_modules",
    "system volume information",
};
constexpr std::string_view SKIPPED_AT_ROOT[] = {
    "windows", "program files", "program files (x86)", "programdata", "recovery",
    "perflogs", "pagefile.sys", "hiberfil.sys", "swapfile.sys", "$mft", "$mftmirr",
    "$logfile", "$volume", "$attrdef", "$bitmap", "$boot", "$badclus", "$secure",
    "$upcase", "$extend",
};

// The longest name of either tier; longer names are never on the list.
constexpr size_t LONGEST_SKIPPED = 25;

template <size_t N>
bool equals_any(std::string_view name, const std::string_view (&words)[N]) {
  for (std::string_view w : words) {
    if (name.size() == w.size() && ascii_iequals(name, w)) return true;
  }
  return false;
}

}  // namespace

bool is_skipped_name(std::string_view name, bool at_root) {
  if (name.size() < 4 || name.size() > LONGEST_SKIPPED) return false;
  return equals_any(name, SKIPPED_ANYWHERE) || (at_root && equals_any(name, SKIPPED_AT_ROOT));
}

namespace {

// The system areas of this system, for POSIX roots, on top of the names above
// (a copied or mounted Windows disk keeps its own): folders at these absolute
// paths, wherever an index root lies above them, ...
constexpr std::string_view POSIX_SYSTEM_PATHS[] = {
    "/usr", "/var/lib", "/var/cache", "/boot", "/etc", "/opt", "/snap", "/bin", "/sbin",
    "/lib", "/lib32", "/lib64", "/libx32", "/lost+found",
};
// ... and caches and trash folders anywhere, compared byte for byte.
constexpr std::string_view POSIX_SKIPPED_ANYWHERE[] = {".cache", ".Trash"};
constexpr std::string_view VOLUME_TRASH_PREFIX = ".Trash-";  // followed by the owner's uid

bool is_volume_trash(std::string_view name) {
  if (name.size() <= VOLUME_TRASH_PREFIX.size() || !name.starts_with(VOLUME_TRASH_PREFIX)) return false;
  return std::all_of(name.begin() + VOLUME_TRASH_PREFIX.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The live folder `frn` of `index` and its name, or nullptr.
const IndexRecord* live_folder(const VolumeIndex& index, Frn frn, std::string_view& name) {
  const uint32_t* i = frn == ROOT_FRN ? nullptr : index.by_frn.find(frn);
  if (!i || index.records[*i].deleted || !index.records[*i].is_dir) return nullptr;
  name = index.name(*i);
  return &index.records[*i];
}

// A home's trash, .local/share/Trash: the name is common, so its two parents decide.
bool is_home_trash(const VolumeIndex& index, Frn parent_frn, std::string_view name) {
  if (name != "Trash") return false;
  std::string_view parent_name, grandparent_name;
  const IndexRecord* parent = live_folder(index, parent_frn, parent_name);
  return parent && parent_name == "share" && live_folder(index, parent->parent_frn, grandparent_name) &&
         grandparent_name == ".local";
}

// The components of the system paths strictly below a POSIX `root`.
std::vector<std::vector<std::string_view>> system_paths_below(std::string_view root) {
  const std::string_view base = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
  std::vector<std::vector<std::string_view>> below;
  for (std::string_view path : POSIX_SYSTEM_PATHS) {
    if (path.size() <= base.size() + 1 || !path.starts_with(base) || path[base.size()] != '/') continue;
    std::vector<std::string_view> parts;
    std::string_view rest = path.substr(base.size() + 1);
    while (!rest.empty()) {
      const size_t cut = std::min(rest.find('/'), rest.size());
      parts.push_back(rest.substr(0, cut));
      rest.remove_prefix(std::min(cut + 1, rest.size()));
    }
    below.push_back(std::move(parts));
  }
  return below;
}

}  // namespace

SystemAreas::SystemAreas(const VolumeIndex& index) : posix_(PathStyle::of_root(index.root).is_posix()) {
  if (!posix_) return;
  // Level by level, one pass over the records each: the folders that the first
  // components name below the root, then their children that the second name.
  const std::vector<std::vector<std::string_view>> paths = system_paths_below(index.root);
  std::unordered_map<Frn, std::vector<size_t>> reached;  // folder -> the paths it is a prefix of
  size_t deepest = 0;
  for (size_t p = 0; p < paths.size(); ++p) deepest = std::max(deepest, paths[p].size());
  for (size_t level = 0; level < deepest; ++level) {
    std::unordered_map<Frn, std::vector<size_t>> next;
    for (uint32_t i = 0; i < index.record_count(); ++i) {
      const IndexRecord& r = index.records[i];
      if (r.deleted || !r.is_dir) continue;
      const std::vector<size_t>* candidates = nullptr;
      std::vector<size_t> all;
      if (level == 0) {
        if (r.parent_frn != ROOT_FRN) continue;
        for (size_t p = 0; p < paths.size(); ++p) all.push_back(p);
        candidates = &all;
      } else {
        auto it = reached.find(r.parent_frn);
        if (it == reached.end()) continue;
        candidates = &it->second;
      }
      const std::string_view name = index.name(i);
      for (size_t p : *candidates) {
        if (paths[p].size() <= level || paths[p][level] != name) continue;
        if (paths[p].size() == level + 1) dirs_.insert(r.frn);
        else next[r.frn].push_back(p);
      }
    }
    reached = std::move(next);
  }
}

bool SystemAreas::own(const VolumeIndex& index, uint32_t i) const {
  const IndexRecord& r = index.records[i];
  const std::string_view name = index.name(i);
  if (is_skipped_name(name, r.parent_frn == ROOT_FRN)) return true;
  if (!posix_) return false;
  return equals_any_exactly(name) || (!dirs_.empty() && dirs_.contains(r.frn)) ||
         is_home_trash(index, r.parent_frn, name);
}

bool SystemAreas::equals_any_exactly(std::string_view name) {
  for (std::string_view w : POSIX_SKIPPED_ANYWHERE)
    if (name == w) return true;
  return name == "node_modules" || is_volume_trash(name);
}

bool SystemAreas::new_entry(const VolumeIndex& index, Frn parent_frn, std::string_view name) const {
  if (is_skipped_name(name, parent_frn == ROOT_FRN)) return true;
  if (!posix_) return false;
  if (equals_any_exactly(name) || is_home_trash(index, parent_frn, name)) return true;
  std::string path = record_path(index, parent_frn);
  PathStyle::of_root(index.root).join(path, name);
  for (std::string_view system : POSIX_SYSTEM_PATHS)
    if (path == system && index.root != path) return true;
  return false;
}

namespace {

// The first live folder below `parent` whose lower-cased name is `lowered`.
const IndexRecord* find_child_folder_lowered(const VolumeIndex& index, Frn parent, std::string_view lowered) {
  const uint32_t count = index.record_count();
  for (uint32_t i = 0; i < count; ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted || !r.is_dir || r.parent_frn != parent) continue;
    if (index.lower_name(i) == lowered) return &r;
  }
  return nullptr;
}

}  // namespace

ExcludedDirs resolve_excluded_dirs(const VolumeIndex& index,
                                   const std::vector<std::string>& excludes) {
  ExcludedDirs excluded;
  const PathStyle style = PathStyle::of_root(index.root);
  // Under a Windows root the entry and the names meet in one folding, the full
  // lower case that the entry was stored in and the name block holds; under a
  // POSIX root both are bytes and compare exactly.
  const bool exact = style.is_posix();
  const std::string root = exact ? index.root : to_lower_full(index.root);
  for (const std::string& stored : excludes) {
    const std::string entry = exact ? stored : to_lower_full(stored);
    if (entry.size() <= root.size() + 1) continue;
    if (exact ? !starts_with_root(entry, root)
              : (std::string_view(entry).substr(0, root.size()) != root || !is_char_boundary(entry, root.size()))) {
      continue;
    }
    std::string_view rest = style.trim_separators(std::string_view(entry).substr(root.size()));
    Frn current = ROOT_FRN;
    bool resolved = true;
    while (!rest.empty()) {
      size_t cut = 0;
      while (cut < rest.size() && !style.is_separator(rest[cut])) ++cut;
      const std::string_view component = rest.substr(0, cut);
      const IndexRecord* folder = exact ? find_child_record(index, current, component, /*folders_only=*/true)
                                        : find_child_folder_lowered(index, current, component);
      if (!folder) {
        resolved = false;
        break;
      }
      current = folder->frn;
      rest.remove_prefix(cut == rest.size() ? cut : cut + 1);
    }
    if (resolved && current != ROOT_FRN) excluded.insert(current);
  }
  return excluded;
}

std::vector<uint32_t> parent_record_indexes(const VolumeIndex& index) {
  using namespace index_detail;
  const size_t n = index.records.size();
  std::vector<uint32_t> parents;
  reserve_huge(parents, n);
  parents.resize(n);
  // Lookups only, so the records can be split among threads.
  parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      if (i + PREFETCH_AHEAD < end) index.by_frn.prefetch(index.records[i + PREFETCH_AHEAD].parent_frn);
      const Frn p = index.records[i].parent_frn;
      const uint32_t* j = p == ROOT_FRN ? nullptr : index.by_frn.find(p);
      parents[i] = j ? *j : NO_RECORD;
    }
  });
  return parents;
}

void break_parent_cycles(std::vector<uint32_t>& parents) {
  enum : uint8_t { UNSEEN, ON_PATH, DONE };
  const size_t n = parents.size();
  std::vector<uint8_t> state(n, UNSEEN);
  std::vector<uint32_t> path;
  for (size_t start = 0; start < n; ++start) {
    if (state[start] != UNSEEN) continue;
    path.clear();
    uint32_t i = static_cast<uint32_t>(start);
    while (true) {
      state[i] = ON_PATH;
      path.push_back(i);
      const uint32_t up = parents[i];
      if (up != NO_RECORD && up >= n) parents[i] = NO_RECORD;  // no such record: the chain ends
      if (parents[i] == NO_RECORD || state[up] == DONE) break;
      if (state[up] == ON_PATH) {
        parents[i] = NO_RECORD;  // i closes the cycle: it becomes the cycle's top
        break;
      }
      i = up;
    }
    for (uint32_t j : path) state[j] = DONE;
  }
}

std::vector<uint8_t> compute_record_flags(const VolumeIndex& index, const ExcludedDirs& excluded) {
  return compute_record_flags(index, excluded, parent_record_indexes(index));
}

namespace {

// A record's own tests: the skip list by name, the exclude list by Frn.
uint8_t own_marks(const VolumeIndex& index, uint32_t i, const SystemAreas& system, const ExcludedDirs& excluded) {
  const IndexRecord& r = index.records[i];
  uint8_t value = system.own(index, i) ? MARK_SYSTEM : 0;
  if (!excluded.empty() && excluded.contains(r.frn)) value |= MARK_EXCLUDED;
  return value;
}

// The marks on several threads, for an index whose every record lies at most
// MAX_PATH_COMPONENTS ancestors below a record without a live parent: then
// the bound never cuts a walk, every byte is its whole chain's, and the order
// in which threads reach the records cannot change it. Each cell holds a
// record's mark in its low byte and its count of ancestors in the high byte,
// so a walk that meets a finished ancestor knows its depth too; at the end
// `store(i, mark, ancestors)` takes each record's result, on several threads.
// False, with nothing stored, as soon as a deeper record or a cycle turns up:
// the sequential walk then decides, whose bound depends on the order.
template <class Store, class After>
bool compute_flags_in_parallel(const VolumeIndex& index, const SystemAreas& system, const ExcludedDirs& excluded,
                               const std::vector<uint32_t>& parents, Store&& store, After&& after) {
  using namespace index_detail;
  constexpr uint16_t UNKNOWN = 0xFFFF;
  const size_t n = index.records.size();
  RawArray<uint16_t> cells(n);
  parallel_chunks(n, [&](size_t begin, size_t end, size_t) { std::fill(cells.begin() + begin, cells.begin() + end, UNKNOWN); });
  std::atomic<bool> too_deep{false};
  parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
    uint32_t stack[MAX_PATH_COMPONENTS + 2];
    for (size_t start = begin; start < end; ++start) {
      // Each walk begins with the parent's cell, anywhere in the array: its line is asked for ahead.
      if (start + PREFETCH_AHEAD < end && parents[start + PREFETCH_AHEAD] != NO_RECORD) {
        __builtin_prefetch(&cells[parents[start + PREFETCH_AHEAD]]);
      }
      if (std::atomic_ref<uint16_t>(cells[start]).load(std::memory_order_relaxed) != UNKNOWN) continue;
      size_t depth = 0;
      uint8_t inherited = 0;
      size_t top_ancestors = 0;  // of the record on top of the stack
      bool cut = false;
      stack[depth++] = static_cast<uint32_t>(start);
      while (true) {
        const uint32_t j = parents[stack[depth - 1]];
        if (j == NO_RECORD) break;
        const uint16_t known = std::atomic_ref<uint16_t>(cells[j]).load(std::memory_order_relaxed);
        if (known != UNKNOWN) {
          inherited = static_cast<uint8_t>(known & 0xFF);
          top_ancestors = (known >> 8) + 1;
          break;
        }
        if (depth > MAX_PATH_COMPONENTS) {
          cut = true;
          break;
        }
        stack[depth++] = j;
      }
      if (cut || top_ancestors + depth - 1 > MAX_PATH_COMPONENTS) {
        too_deep.store(true, std::memory_order_relaxed);
        return;
      }
      uint8_t value = inherited;
      for (size_t k = depth; k-- > 0;) {
        value |= own_marks(index, stack[k], system, excluded);
        const size_t ancestors = top_ancestors + (depth - 1 - k);
        std::atomic_ref<uint16_t>(cells[stack[k]])
            .store(static_cast<uint16_t>((ancestors << 8) | value), std::memory_order_relaxed);
      }
      if (too_deep.load(std::memory_order_relaxed)) return;
    }
  });
  if (too_deep.load()) return false;
  // `after` takes each short run while its rows are in the cache.
  constexpr size_t RUN = 1024;
  parallel_chunks(n, [&](size_t begin, size_t end, size_t chunk) {
    for (size_t run = begin; run < end; run += RUN) {
      const size_t run_end = std::min(end, run + RUN);
      for (size_t i = run; i < run_end; ++i) {
        store(i, static_cast<uint8_t>(cells[i] & 0xFF), static_cast<uint8_t>(cells[i] >> 8));
      }
      after(run, run_end, chunk);
    }
  });
  return true;
}

// The marks one record after another, for any index: the bound then cuts each
// walk where the order of the records has it meet it.
std::vector<uint8_t> compute_flags_in_turn(const VolumeIndex& index, const SystemAreas& system,
                                           const ExcludedDirs& excluded, const std::vector<uint32_t>& parents) {
  const auto& records = index.records;
  std::vector<uint8_t> marks(records.size(), NOT_COMPUTED);
  std::vector<uint32_t> stack;
  stack.reserve(MAX_PATH_COMPONENTS + 1);
  const bool check_excluded = !excluded.empty();
  for (uint32_t i = 0; i < records.size(); ++i) {
    if (marks[i] != NOT_COMPUTED) continue;
    stack.clear();
    stack.push_back(i);
    uint8_t inherited = 0;
    while (true) {
      // The stack holds the start record and its ancestors: with 129 entries
      // the top is the 128th ancestor, which inherits nothing.
      const uint32_t j = parents[stack.back()];
      if (j == NO_RECORD || stack.size() > MAX_PATH_COMPONENTS) break;
      if (marks[j] != NOT_COMPUTED) {
        inherited = marks[j];
        break;
      }
      stack.push_back(j);
    }
    uint8_t value = inherited;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      const IndexRecord& r = records[*it];
      if (system.own(index, *it)) value |= MARK_SYSTEM;
      if (check_excluded && excluded.contains(r.frn)) value |= MARK_EXCLUDED;
      marks[*it] = value;
    }
  }
  return marks;
}

void set_mark_bits(IndexRecord& record, uint8_t marks) {
  record.system = (marks & MARK_SYSTEM) ? 1 : 0;
  record.excluded = (marks & MARK_EXCLUDED) ? 1 : 0;
}

}  // namespace

std::vector<uint8_t> compute_record_flags(const VolumeIndex& index, const ExcludedDirs& excluded,
                                          const std::vector<uint32_t>& parents) {
  const size_t n = index.records.size();
  const SystemAreas system(index);
  if (n >= index_detail::MIN_PARALLEL) {
    std::vector<uint8_t> marks(n);
    if (compute_flags_in_parallel(index, system, excluded, parents,
                                  [&](size_t i, uint8_t mark, uint8_t) { marks[i] = mark; },
                                  [](size_t, size_t, size_t) {})) {
      return marks;
    }
  }
  return compute_flags_in_turn(index, system, excluded, parents);
}

void mark_records(VolumeIndex& index, const ExcludedDirs& excluded, const std::vector<uint32_t>& parents,
                  std::vector<uint8_t>& depths,
                  const std::function<void(size_t begin, size_t end, size_t chunk)>& after_marks) {
  const size_t n = index.records.size();
  const SystemAreas system(index);
  depths.clear();
  index_detail::reserve_huge(index.record_flags, n);
  index.record_flags.resize(n);
  // The bits and the flags column are written in the pass that collects the
  // marks: a record's bits share their byte with its other flags only.
  // A record is written only where a bit changes: most records carry no mark,
  // and writing every one would dirty all of the records' memory.
  auto set_marks = [&](size_t i, uint8_t mark) {
    IndexRecord& record = index.records[i];
    const bool system = (mark & MARK_SYSTEM) != 0, excluded = (mark & MARK_EXCLUDED) != 0;
    if (record.system != system || record.excluded != excluded) set_mark_bits(record, mark);
    index.record_flags[i] = record_flags_of(record);
  };
  if (n >= index_detail::MIN_PARALLEL) {
    depths.resize(n);
    if (compute_flags_in_parallel(index, system, excluded, parents, [&](size_t i, uint8_t mark, uint8_t ancestors) {
          set_marks(i, mark);
          depths[i] = ancestors;
        },
        [&](size_t begin, size_t end, size_t chunk) {
          if (after_marks) after_marks(begin, end, chunk);
        })) {
      return;
    }
    depths.clear();
  }
  const std::vector<uint8_t> marks = compute_flags_in_turn(index, system, excluded, parents);
  index_detail::parallel_chunks(n, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) set_marks(i, marks[i]);
  });
}

void remark_index(VolumeIndex& index, const std::vector<std::string>& excludes) {
  const std::vector<uint8_t> marks = compute_record_flags(index, resolve_excluded_dirs(index, excludes));
  for (size_t i = 0; i < marks.size(); ++i) set_mark_bits(index.records[i], marks[i]);
  if (index.record_flags.size() == index.records.size()) fill_record_flags(index);
}

RecordMarks insertion_marks(const VolumeIndex& index, Frn parent_frn, std::string_view name,
                            bool is_dir, const std::vector<std::string>& excludes) {
  RecordMarks marks;
  const SystemAreas system(index, SystemAreas::ForOneEntry{});
  if (const IndexRecord* parent = index.find(parent_frn)) {
    marks.system = parent->system || system.new_entry(index, parent_frn, name);
    if (parent->excluded) {
      marks.excluded = true;
      return marks;
    }
  } else {
    marks.system = system.new_entry(index, parent_frn, name);
  }
  if (!is_dir || excludes.empty()) return marks;
  const PathStyle style = PathStyle::of_root(index.root);
  std::string path = record_path(index, parent_frn);
  style.join(path, name);
  if (!style.is_posix()) path = to_lower_full(path);
  for (const std::string& entry : excludes) {
    if (entry == path) {
      marks.excluded = true;
      break;
    }
  }
  return marks;
}

bool in_a_trash(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const size_t cut = std::min(rest.find('/'), rest.size());
    if (cut > 0) parts.push_back(rest.substr(0, cut));
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  // A component strictly above the last one (the entry itself) decides; the
  // trash folder itself is no entry inside a trash.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (is_volume_trash(parts[i])) return true;
    if (parts[i] == ".Trash" && all_digits(parts[i + 1]) && i + 2 < parts.size()) return true;
    if (parts[i] == ".local" && i + 3 < parts.size() && parts[i + 1] == "share" && parts[i + 2] == "Trash") return true;
  }
  return false;
}

}  // namespace vorlisk
