// `result_map`: where the bytes of the current search results lie. The matched
// files are grouped by location; the location holding most of their allocated
// bytes is drawn as a size tree: every folder on the way from its root to a
// matched file, with the summed bytes of the matched files below it, and the
// files as leaves; each folder keeps its 400 largest children. The chain of
// single folders at the top is skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/saturating.h"
#include "views/space_view.h"

namespace vorlisk {

inline constexpr size_t MAP_MAX_CHILDREN = 400;
// A matched file credits at most this many ancestors.
inline constexpr size_t MAP_MAX_CLIMB = 130;
inline constexpr std::string_view NO_FILES_TO_MAP_TEXT = "no files in the results to map";

struct ResultMapNode {
  Frn frn = 0;
  std::string name;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  std::vector<ResultMapNode> children;
  uint64_t truncated = 0;
};

struct ResultMap {
  uint64_t files = 0;
  uint64_t bytes = 0;
  ResultMapNode root;
};

// One matched file of the chosen location.
struct MappedFile {
  Frn frn = 0;
  uint64_t alloc_size = 0;
};

// The tree of `files` (in result order) in `index`. A parent chain that comes
// back on itself credits each of its folders once and hangs nowhere twice.
ResultMap build_result_map(const VolumeIndex& index, std::span<const MappedFile> files);

// Groups the hits (anything with `.volume` and `.record`) by location, skipping
// those whose location is gone, whose record index is past the end, and folders
// and deleted records; maps the group with the largest byte total. The caller
// holds the volumes lock and the results lock. Error: "no files in the results
// to map".
template <class Hits>
Result<ResultMap> result_map(const VolumeMap& volumes, const Hits& hits) {
  std::unordered_map<uint32_t, std::vector<MappedFile>> groups;
  std::unordered_map<uint32_t, uint64_t> totals;
  for (const auto& hit : hits) {
    auto it = volumes.find(hit.volume);
    if (it == volumes.end() || hit.record >= it->second.records.size()) continue;
    const IndexRecord& r = it->second.records[hit.record];
    if (r.deleted || r.is_dir) continue;
    groups[hit.volume].push_back(MappedFile{r.frn, r.alloc_size});
    uint64_t& total = totals[hit.volume];
    total = sat_add_u64(total, r.alloc_size);
  }
  if (groups.empty()) return make_error(std::string(NO_FILES_TO_MAP_TEXT));
  uint32_t best = 0;
  uint64_t best_total = 0;
  bool any = false;
  for (const auto& [vol, total] : totals) {
    if (!any || total > best_total || (total == best_total && vol < best)) {
      best = vol;
      best_total = total;
    }
    any = true;
  }
  return build_result_map(volumes.at(best), groups[best]);
}

// {"files","bytes","root":{"frn","name","path","is_dir","size","mtime_ms","children":[...],"truncated"}}
std::string write_result_map_json(const ResultMap& map);
void write_map_node_json(std::string& out, const ResultMapNode& node);

}  // namespace vorlisk
