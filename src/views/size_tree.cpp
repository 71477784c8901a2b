// The size tree, level by level: the candidates of a level are the children of
// the folders kept on the level above (from the cached child table); each group
// of siblings is cut to the largest `limit`, the sizes of the rest summed into
// their parent's `truncated`. The nodes are then assembled from the deepest
// level up.
#include "views/size_tree.h"

#include <algorithm>
#include <unordered_set>

#include "json/json_writer.h"
#include "views/child_walk.h"

namespace vorlisk {
namespace {

// A kept node of one level and where its children start in the next level.
struct LevelNode {
  ChildSize c;
  size_t parent_slot;  // index into the level above (or 0 for the top)
};

}  // namespace

Result<SizeTreeNode> dir_tree(ViewContext& ctx, const SizeTreeRequest& req) {
  auto volumes = ctx.volumes.lock();
  auto found = volumes->find(req.vol);
  if (found == volumes->end()) return make_error(std::string(VOLUME_NOT_SCANNED_TEXT));
  const VolumeIndex& index = found->second;
  const uint64_t levels = req.depth == 0 ? 1 : std::min(req.depth, TREE_MAX_LEVELS);
  const uint64_t limit = req.per_node < TREE_MIN_PER_NODE + 1 ? TREE_MIN_PER_NODE
                                                              : std::min(req.per_node, TREE_MAX_PER_NODE);
  ChildWalk walk(ctx, req.vol, index, req.filter, req.by_age, req.gen);

  // levels_kept[l][k]: the k-th kept node of level l (0 = the top's children),
  // grouped by parent; truncated_of[l][p]: the bytes left out under node p of
  // level l - 1 (p = 0 for the top on level 0).
  std::vector<std::vector<LevelNode>> kept(levels);
  std::vector<std::vector<uint64_t>> truncated(levels);
  std::unordered_set<Frn> in_tree{req.frn};
  std::vector<std::pair<Frn, size_t>> expand{{req.frn, 0}};  // folder and its slot on the level above
  std::vector<ChildSize> group;
  for (uint64_t level = 0; level < levels && !expand.empty(); ++level) {
    truncated[level].assign(level == 0 ? 1 : kept[level - 1].size(), 0);
    uint64_t walked = 0;
    if (walk.superseded_at(walked)) return make_error(std::string(SUPERSEDED_TEXT));
    for (const auto& [folder, slot] : expand) {
      group.clear();
      for (uint32_t i : walk.children_of(folder)) {
        if (++walked % GEN_CHECK_INTERVAL == 0 && walk.superseded_at(walked)) {
          return make_error(std::string(SUPERSEDED_TEXT));
        }
        const IndexRecord& r = index.records[i];
        if (r.deleted || r.frn == req.frn || in_tree.count(r.frn)) continue;
        const ChildSize child = walk.measure(i);
        if (child.size == 0) continue;
        group.push_back(child);
      }
      const auto larger = [](const ChildSize& a, const ChildSize& b) {
        if (a.size != b.size) return a.size > b.size;
        return a.record < b.record;
      };
      const size_t keep = std::min<size_t>(group.size(), limit);
      std::partial_sort(group.begin(), group.begin() + keep, group.end(), larger);
      for (size_t k = keep; k < group.size(); ++k) truncated[level][slot] += group[k].size;
      for (size_t k = 0; k < keep; ++k) kept[level].push_back(LevelNode{group[k], slot});
    }
    expand.clear();
    for (size_t k = 0; k < kept[level].size(); ++k) {
      const IndexRecord& r = index.records[kept[level][k].c.record];
      in_tree.insert(r.frn);
      if (r.is_dir) expand.emplace_back(r.frn, k);
    }
  }

  // Assemble from the deepest level up; nodes of one parent are contiguous and
  // already largest first.
  std::vector<SizeTreeNode> below;
  for (uint64_t l = levels; l-- > 0;) {
    std::vector<SizeTreeNode> nodes;
    nodes.reserve(kept[l].size());
    for (size_t k = 0; k < kept[l].size(); ++k) {
      const ChildSize& c = kept[l][k].c;
      const IndexRecord& r = index.records[c.record];
      SizeTreeNode node{r.frn, std::string(index.name(c.record)), r.is_dir != 0, c.size, c.mtime_ms, 0, {}};
      if (l + 1 < levels) node.truncated = truncated[l + 1].empty() ? 0 : truncated[l + 1][k];
      nodes.push_back(std::move(node));
    }
    if (l + 1 < levels) {
      for (size_t k = 0; k < below.size();) {
        // below is grouped by parent slot in kept[l + 1] order
        const size_t parent = kept[l + 1][k].parent_slot;
        size_t end = k;
        while (end < below.size() && kept[l + 1][end].parent_slot == parent) ++end;
        nodes[parent].children.assign(std::make_move_iterator(below.begin() + k),
                                      std::make_move_iterator(below.begin() + end));
        k = end;
      }
    }
    below = std::move(nodes);
  }
  SizeTreeNode top;
  top.frn = req.frn;
  top.name = record_path(index, req.frn);
  top.is_dir = true;
  top.mtime_ms = 0;
  top.size = walk.folder_size(req.frn);
  top.truncated = truncated[0].empty() ? 0 : truncated[0][0];
  top.children = std::move(below);
  return top;
}

void write_tree_children_field(JsonObjectWriter& obj, const std::vector<SizeTreeNode>& children) {
  JsonArrayWriter list(write_field_key(obj, "children"));
  for (const SizeTreeNode& child : children) write_tree_node_json(list.next(), child);
  list.end();
}

void write_tree_node_json(std::string& out, const SizeTreeNode& node) {
  JsonObjectWriter obj(out);
  write_u64_field(obj, "frn", node.frn);
  write_string_field(obj, "name", node.name);
  write_bool_field(obj, "is_dir", node.is_dir);
  write_u64_field(obj, "size", node.size);
  write_mtime_ms_field(obj, node.mtime_ms);
  write_u64_field(obj, "truncated", node.truncated);
  write_tree_children_field(obj, node.children);
  end_json_object(obj);
}

}  // namespace vorlisk
