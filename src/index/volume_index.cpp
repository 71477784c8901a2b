// Building a volume index from a scanner's output, and the two path services.
//
// The build lower-cases every name once into a scratch block, sorts 24-byte keys
// (an 8-byte big-endian prefix of the lower-cased name, its place in the scratch
// block and its enumeration position) so that most comparisons are one integer
// compare, then lays the records and both name arenas out in sorted order into
// storage reserved to the exact size. Folder totals are summed per containing
// folder first and then climbed once per folder, not once per file: every file
// of one folder climbs the same chain, and saturating sums of non-negative sizes
// do not depend on their grouping, so the totals equal a per-file climb.
#include "index/volume_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/path_style.h"
#include "index/marks.h"
#include "text/text.h"

namespace vorlisk {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// Grows a vector by an eighth rather than doubling, so that the first live
// append to an index of millions of records does not double its footprint.
template <class Container>
void grow_for_one_more(Container& c, size_t extra) {
  if (c.size() + extra <= c.capacity()) return;
  c.reserve(c.size() + extra + c.size() / 8 + 16);
}

struct SortKey {
  uint64_t prefix;  // first 8 bytes of the lower-cased name, big-endian, 0-padded
  uint32_t offset;  // in the scratch block
  uint32_t length;
  uint32_t position;  // enumeration order of the scan map
};

uint64_t name_prefix(const char* bytes, size_t length) {
  unsigned char buffer[8] = {};
  std::memcpy(buffer, bytes, std::min<size_t>(length, 8));
  uint64_t prefix = 0;
  for (unsigned char b : buffer) prefix = (prefix << 8) | b;
  return prefix;
}

// Byte order, a proper prefix first; ties broken by position, which makes the
// unstable sort behave as a stable one.
struct KeyLess {
  const char* block;
  bool operator()(const SortKey& a, const SortKey& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const size_t common = std::min(a.length, b.length);
    if (common > 8) {
      int c = std::memcmp(block + a.offset + 8, block + b.offset + 8, common - 8);
      if (c != 0) return c < 0;
    }
    if (a.length != b.length) return a.length < b.length;
    return a.position < b.position;
  }
};

Error too_many_records(uint64_t count) {
  return make_error(fmt::format(
      "too many entries for one index ({} entries, at most {}) — index a smaller folder", count,
      MAX_INDEX_RECORDS));
}

Error names_too_large() {
  return make_error("the names of this location take more than 4 GiB — index a smaller folder");
}

// Folder totals (see the file comment): per-folder sums of the files' allocated
// bytes, each climbed through the folder and at most MAX_PATH_COMPONENTS
// further ancestors.
void fill_dir_bytes(VolumeIndex& index) {
  FrnMap<uint64_t> direct;
  direct.reserve(index.dirs + 1);
  for (const IndexRecord& r : index.records) {
    if (r.is_dir || r.alloc_size == 0) continue;
    uint64_t& sum = direct[r.parent_frn];
    sum = sat_add(sum, r.alloc_size);
  }
  index.dir_bytes.reserve(std::max<size_t>(index.dirs + 1, direct.size()));
  direct.for_each([&](uint64_t folder, uint64_t bytes) {
    Frn f = folder;
    for (size_t level = 0;; ++level) {
      uint64_t& total = index.dir_bytes[f];
      total = sat_add(total, bytes);
      if (f == ROOT_FRN || level >= MAX_PATH_COMPONENTS) break;
      const uint32_t* up = index.by_frn.find(f);
      if (!up) break;
      f = index.records[*up].parent_frn;
    }
  });
}

}  // namespace

bool fits_index_limits(uint64_t records, uint64_t name_bytes, uint64_t lower_bytes) {
  return records <= MAX_INDEX_RECORDS && name_bytes <= MAX_ARENA_BYTES &&
         lower_bytes <= MAX_ARENA_BYTES;
}

std::string_view VolumeIndex::name(uint32_t i) const {
  const size_t begin = records[i].name_offset;
  const size_t end = i + 1 < records.size() ? records[i + 1].name_offset : names.size();
  return std::string_view(names).substr(begin, end - begin - 1);
}

std::string_view VolumeIndex::lower_name(uint32_t i) const {
  const size_t begin = name_offsets[i];
  const size_t end = i + 1 < name_offsets.size() ? name_offsets[i + 1] : name_arena.size();
  return std::string_view(name_arena).substr(begin, end - begin - 1);
}

uint64_t VolumeIndex::folder_bytes(Frn frn) const {
  const uint64_t* bytes = dir_bytes.find(frn);
  return bytes ? *bytes : 0;
}

const IndexRecord* VolumeIndex::find(Frn frn) const {
  const uint32_t* i = by_frn.find(frn);
  return i ? &records[*i] : nullptr;
}

IndexRecord* VolumeIndex::find(Frn frn) {
  const uint32_t* i = by_frn.find(frn);
  return i ? &records[*i] : nullptr;
}

uint32_t VolumeIndex::push_record(IndexRecord record, std::string_view name) {
  std::string lower = to_lower_full(name);
  if (!fits_index_limits(uint64_t{records.size()} + 1, uint64_t{names.size()} + name.size() + 1,
                         uint64_t{name_arena.size()} + lower.size() + 1)) {
    return NO_RECORD;
  }
  grow_for_one_more(records, 1);
  grow_for_one_more(name_offsets, 1);
  grow_for_one_more(names, name.size() + 1);
  grow_for_one_more(name_arena, lower.size() + 1);
  record.name_offset = static_cast<uint32_t>(names.size());
  names.append(name);
  names.push_back('\0');
  name_offsets.push_back(static_cast<uint32_t>(name_arena.size()));
  name_arena.append(lower);
  name_arena.push_back('\0');
  records.push_back(record);
  return static_cast<uint32_t>(records.size() - 1);
}

size_t VolumeIndex::memory_bytes() const {
  return sizeof(VolumeIndex) + records.capacity() * sizeof(IndexRecord) + names.capacity() +
         name_arena.capacity() + name_offsets.capacity() * sizeof(uint32_t) +
         by_frn.memory_bytes() + dir_bytes.memory_bytes() + root.capacity() + method.capacity();
}

Result<VolumeIndex> try_build_volume_index(std::string root, ScanMap&& scan,
                                           std::chrono::steady_clock::time_point start,
                                           std::string_view method) {
  ScanMap input = std::move(scan);  // released on every path when this returns
  VolumeIndex index;
  index.root = std::move(root);
  index.method = std::string(method);

  const uint64_t count = input.size();
  if (count > MAX_INDEX_RECORDS) return too_many_records(count);

  std::vector<const ScanMap::value_type*> entries;
  entries.reserve(count);
  uint64_t name_bytes = 0;
  for (const auto& entry : input) {
    entries.push_back(&entry);
    name_bytes += entry.second.name.size() + 1;
  }
  if (name_bytes > MAX_ARENA_BYTES) return names_too_large();

  // Each lower-cased key once, into one scratch block without separators.
  std::string scratch;
  scratch.reserve(name_bytes - count + count / 16);
  std::vector<SortKey> keys(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t offset = scratch.size();
    append_lower_full(scratch, entries[i]->second.name);
    if (scratch.size() + count > MAX_ARENA_BYTES) return names_too_large();
    const size_t length = scratch.size() - offset;
    keys[i] = SortKey{name_prefix(scratch.data() + offset, length), static_cast<uint32_t>(offset),
                      static_cast<uint32_t>(length), i};
  }
  if (count >= 2) std::sort(keys.begin(), keys.end(), KeyLess{scratch.data()});

  index.records.reserve(count);
  index.names.reserve(name_bytes);
  index.name_arena.reserve(scratch.size() + count);
  index.name_offsets.reserve(count);
  index.by_frn.reserve(count);
  for (const SortKey& key : keys) {
    const auto& [frn, scanned] = *entries[key.position];
    IndexRecord record;
    record.frn = frn;
    record.parent_frn = scanned.parent_frn;
    record.size = scanned.size;
    record.alloc_size = scanned.alloc_size;
    record.mtime_ms = scanned.mtime_ms;
    record.is_dir = scanned.is_dir ? 1 : 0;
    record.name_offset = static_cast<uint32_t>(index.names.size());
    index.names.append(scanned.name);
    index.names.push_back('\0');
    index.name_offsets.push_back(static_cast<uint32_t>(index.name_arena.size()));
    index.name_arena.append(scratch, key.offset, key.length);
    index.name_arena.push_back('\0');
    index.by_frn[frn] = static_cast<uint32_t>(index.records.size());
    index.records.push_back(record);
    if (record.is_dir) {
      ++index.dirs;
    } else {
      ++index.files;
      index.total_bytes = sat_add(index.total_bytes, record.alloc_size);
    }
  }
  // The scratch storage and the scan map go before the marks and totals are
  // computed, which keeps the peak of a large build lower.
  std::vector<SortKey>().swap(keys);
  std::string().swap(scratch);
  std::vector<const ScanMap::value_type*>().swap(entries);
  ScanMap().swap(input);

  remark_index(index);
  fill_dir_bytes(index);

  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() > 0) {
    index.elapsed_ms = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  return index;
}

VolumeIndex build_volume_index(std::string root, ScanMap&& scan,
                               std::chrono::steady_clock::time_point start,
                               std::string_view method) {
  std::string kept_root = root;
  Result<VolumeIndex> built = try_build_volume_index(std::move(root), std::move(scan), start, method);
  if (built.ok()) return std::move(built).value();
  VolumeIndex empty;
  empty.root = std::move(kept_root);
  empty.method = std::string(method);
  return empty;
}

std::string record_path(const VolumeIndex& index, Frn frn) {
  frn &= FRN_MASK;
  std::vector<std::string_view> components;
  components.reserve(8);
  while (frn != ROOT_FRN && components.size() < MAX_PATH_COMPONENTS) {
    const uint32_t* i = index.by_frn.find(frn);
    if (!i) {
      components.push_back("<orphan>");
      break;
    }
    components.push_back(index.name(*i));
    frn = index.records[*i].parent_frn;
  }
  const PathStyle style = PathStyle::of_root(index.root);
  std::string path;
  path.reserve(index.root.size() + 64);
  path = index.root;
  for (auto it = components.rbegin(); it != components.rend(); ++it) style.join(path, *it);
  return path;
}

std::optional<Frn> find_path_frn(const VolumeIndex& index, std::string_view path) {
  const std::string_view root = index.root;
  if (path.size() < root.size() || !ascii_iequals(path.substr(0, root.size()), root) ||
      !is_char_boundary(path, root.size())) {
    return std::nullopt;
  }
  const PathStyle style = PathStyle::of_root(root);
  std::string_view rest = style.trim_separators(path.substr(root.size()));
  Frn current = ROOT_FRN;
  if (rest.empty()) return current;
  const uint32_t count = index.record_count();
  while (true) {
    size_t cut = 0;
    while (cut < rest.size() && !style.is_separator(rest[cut])) ++cut;
    const std::string_view component = rest.substr(0, cut);
    if (component.empty()) return std::nullopt;
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
      const IndexRecord& r = index.records[i];
      if (r.deleted || r.parent_frn != current) continue;
      const std::string_view name = index.name(i);
      if (name.size() == component.size() && ascii_iequals(name, component)) {
        current = r.frn;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    if (cut == rest.size()) return current;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace vorlisk
