// `dir_tree`: the sub-tree of one indexed folder as a tree of sizes, at most four
// levels deep, keeping only the largest children of each folder (the sunburst of
// the Disk Space tab). Same sizes, filters, age colouring and generation as the
// folder listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/json_writer.h"
#include "views/view_context.h"

namespace vorlisk {

inline constexpr uint64_t TREE_MAX_LEVELS = 4;
inline constexpr uint64_t TREE_MIN_PER_NODE = 4;
inline constexpr uint64_t TREE_MAX_PER_NODE = 64;

struct SizeTreeRequest {
  uint32_t vol = 0;
  Frn frn = ROOT_FRN;
  uint64_t depth = 0;     // 0 counts as 1, above 4 as 4
  uint64_t per_node = 0;  // below 5 counts as 4, above 64 as 64
  SpaceFilter filter;
  bool by_age = false;
  std::optional<uint64_t> gen;
};

struct SizeTreeNode {
  Frn frn = 0;
  std::string name;  // the top node: the folder's full path
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  uint64_t truncated = 0;  // bytes of the children left out
  std::vector<SizeTreeNode> children;  // largest first
};

// Errors: "volume not scanned", "superseded". A folder is expanded once: a chain
// of parent links that comes back on itself does not repeat folders in the tree.
Result<SizeTreeNode> dir_tree(ViewContext& ctx, const SizeTreeRequest& request);

// {"frn","name","is_dir","size","mtime_ms","truncated","children":[...]}, compact.
void write_tree_node_json(std::string& out, const SizeTreeNode& node);
void write_tree_children_field(JsonObjectWriter& obj, const std::vector<SizeTreeNode>& children);

}  // namespace vorlisk
