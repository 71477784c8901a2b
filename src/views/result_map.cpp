// The result size map. Each matched file credits its folder; then each folder
// that directly holds matched files climbs once on behalf of all of them (the
// same sums as a climb per file, far fewer lookups). The edges met on the way
// form the child sets; the tree is built from the root 5 down.
#include "views/result_map.h"

#include <algorithm>

#include "common/path_style.h"
#include "common/saturating.h"
#include "index/frn_map.h"
#include "json/json_writer.h"

namespace vorlisk {
namespace {

class MapBuilder {
 public:
  explicit MapBuilder(const VolumeIndex& index) : index_(index), style_(PathStyle::of_root(index.root)) {}

  void add_files(std::span<const MappedFile> files) {
    FrnMap<uint64_t> direct;  // folder -> bytes of the matched files right in it
    for (const MappedFile& f : files) {
      file_sizes_[f.frn] = f.alloc_size;
      const IndexRecord* r = index_.find(f.frn);
      if (!r) continue;
      const Frn p = r->parent_frn;
      edges_.emplace_back(p, f.frn);
      folder_sums_[p] = sat_add_u64(folder_sums_[p], f.alloc_size);
      if (p != ROOT_FRN) direct[p] = sat_add_u64(direct[p], f.alloc_size);
    }
    std::vector<Frn> climbed;
    direct.for_each([&](Frn folder, uint64_t bytes) {
      climbed.assign(1, folder);
      Frn c = folder;
      for (size_t step = 1; step < MAP_MAX_CLIMB; ++step) {
        const IndexRecord* r = index_.find(c);
        if (!r) break;
        const Frn p = r->parent_frn;
        if (std::find(climbed.begin(), climbed.end(), p) != climbed.end()) break;  // a cycle
        climbed.push_back(p);
        edges_.emplace_back(p, c);
        folder_sums_[p] = sat_add_u64(folder_sums_[p], bytes);
        if (p == ROOT_FRN) break;
        c = p;
      }
    });
    std::sort(edges_.begin(), edges_.end());
    edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
  }

  uint64_t node_size(Frn n) const {
    if (const uint64_t* s = file_sizes_.find(n)) return *s;
    if (const uint64_t* s = folder_sums_.find(n)) return *s;
    return 0;
  }

  // `parent_path`: the full path of the node above (none for the root); a path
  // is the parent's joined with the name, as record_path gives it, except past
  // its component bound, where record_path itself answers.
  ResultMapNode build(Frn n, const std::string* parent_path, size_t depth) {
    built_[n] = 1;
    ResultMapNode node;
    node.frn = n;
    node.size = node_size(n);
    node.is_dir = !file_sizes_.contains(n);
    const IndexRecord* r = index_.find(n);
    if (n == ROOT_FRN) {
      node.name = index_.root;
    } else if (r) {
      node.name = std::string(index_.name(static_cast<uint32_t>(r - index_.records.data())));
    }
    if (node.is_dir) {
      auto first = std::lower_bound(edges_.begin(), edges_.end(), std::pair<Frn, Frn>{n, 0});
      std::vector<std::pair<uint64_t, Frn>> children;
      for (auto it = first; it != edges_.end() && it->first == n; ++it) {
        if (!built_.contains(it->second)) children.emplace_back(node_size(it->second), it->second);
      }
      std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
      });
      node.children.reserve(std::min(children.size(), MAP_MAX_CHILDREN));
      for (size_t k = 0; k < children.size(); ++k) {
        if (k < MAP_MAX_CHILDREN) {
          if (built_.contains(children[k].second)) continue;  // reached through a cycle meanwhile
          if (node.path.empty()) node.path = path_of(n, node.name, parent_path, depth);
          node.children.push_back(build(children[k].second, &node.path, depth + 1));
        } else {
          node.truncated = sat_add_u64(node.truncated, children[k].first);
        }
      }
    }
    node.mtime_ms = r ? r->mtime_ms : 0;
    if (node.path.empty()) node.path = path_of(n, node.name, parent_path, depth);
    return node;
  }

  std::string path_of(Frn n, std::string_view name, const std::string* parent_path, size_t depth) const {
    if (n == ROOT_FRN || !parent_path || depth > MAX_PATH_COMPONENTS) return record_path(index_, n);
    return style_.joined(*parent_path, name);
  }

 private:
  const VolumeIndex& index_;
  PathStyle style_;
  FrnMap<uint64_t> file_sizes_;
  FrnMap<uint64_t> folder_sums_;
  std::vector<std::pair<Frn, Frn>> edges_;  // (parent, child), sorted, unique
  FrnMap<uint8_t> built_;
};

}  // namespace

ResultMap build_result_map(const VolumeIndex& index, std::span<const MappedFile> files) {
  ResultMap map;
  map.files = files.size();
  for (const MappedFile& f : files) map.bytes = sat_add_u64(map.bytes, f.alloc_size);
  MapBuilder builder(index);
  builder.add_files(files);
  map.root = builder.build(ROOT_FRN, nullptr, 0);
  while (map.root.is_dir && map.root.children.size() == 1 && map.root.children.front().is_dir) {
    ResultMapNode child = std::move(map.root.children.front());
    map.root = std::move(child);
  }
  return map;
}

void write_map_node_json(std::string& out, const ResultMapNode& node) {
  JsonObjectWriter obj(out);
  write_u64_field(obj, "frn", node.frn);
  write_string_field(obj, "name", node.name);
  write_string_field(obj, "path", node.path);
  write_bool_field(obj, "is_dir", node.is_dir);
  write_u64_field(obj, "size", node.size);
  write_mtime_ms_field(obj, node.mtime_ms);
  JsonArrayWriter children(write_field_key(obj, "children"));
  for (const ResultMapNode& child : node.children) write_map_node_json(children.next(), child);
  children.end();
  write_u64_field(obj, "truncated", node.truncated);
  end_json_object(obj);
}

static size_t json_size_hint(const ResultMapNode& node) {
  size_t bytes = node.name.size() + node.path.size() + 120;
  for (const ResultMapNode& child : node.children) bytes += json_size_hint(child);
  return bytes;
}

std::string write_result_map_json(const ResultMap& map) {
  std::string out;
  out.reserve(json_size_hint(map.root) + 64);
  JsonObjectWriter obj(out);
  write_u64_field(obj, "files", map.files);
  write_u64_field(obj, "bytes", map.bytes);
  write_map_node_json(write_field_key(obj, "root"), map.root);
  end_json_object(obj);
  return out;
}

}  // namespace vorlisk
