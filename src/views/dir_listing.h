// `list_dir`: the children of one indexed folder with their sizes and times,
// largest first, at most 400 of them, with the breadcrumb trail, the folder's
// total and, at the root without filters, the volume's capacity and free space.
// Sizes are allocated sizes: a file's own, a folder's aggregated total, or under
// filters the bytes of the passing files below it. It reads the index alone
// (the children through the cached child table); the only outside query is the
// space of the volume, asked after the locks are released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/json_writer.h"
#include "views/view_context.h"

namespace vorlisk {

inline constexpr size_t LIST_MAX_ITEMS = 400;
inline constexpr size_t LIST_MAX_CRUMBS = 256;

struct ListDirRequest {
  uint32_t vol = 0;
  Frn frn = ROOT_FRN;
  SpaceFilter filter;
  bool by_age = false;
  std::optional<uint64_t> gen;
};

// One element of a breadcrumb list, written as {"frn":5,"name":"Data"}.
struct Crumb {
  std::string name;
  uint64_t frn = 0;
};
// "crumbs":[{"frn":..,"name":..},...]
void write_crumbs_field(JsonObjectWriter& obj, std::span<const Crumb> crumbs);

struct ListItem {
  std::string name;
  Frn frn = 0;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  bool is_dir = false;
};

struct DirListing {
  uint32_t vol = 0;
  Frn frn = ROOT_FRN;
  std::string path;
  uint64_t total = 0;
  std::vector<ListItem> items;
  bool truncated = false;
  std::vector<Crumb> crumbs;  // root first
  std::optional<uint64_t> capacity;
  std::optional<uint64_t> free;
  std::optional<uint64_t> used;  // as df: the blocks kept for root are neither used nor free
};

// Errors: "volume not scanned", "superseded".
Result<DirListing> list_dir(ViewContext& ctx, const ListDirRequest& request);

// {"vol","frn","path","total","items":[{"frn","name","is_dir","size","mtime_ms"}],
//  "truncated","crumbs","capacity","free","used"}, compact.
std::string write_dir_listing_json(const DirListing& listing);

// The breadcrumb trail of `frn`, root first: {5, root} ends it, a number
// without a record gives {frn, ""} and ends it; at most `max_crumbs`, the
// nearest ones kept. A parent chain that comes back on itself ends the trail
// at the first repeated number.
std::vector<Crumb> breadcrumb_trail(const VolumeIndex& index, Frn frn, size_t max_crumbs = LIST_MAX_CRUMBS);

}  // namespace vorlisk
