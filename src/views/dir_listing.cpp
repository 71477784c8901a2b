// The folder listing. Children come from the cached child table (the records
// whose parent is the folder, in record order); each gets its size and time,
// the whole list is ordered by size, then name bytes, then record order, and
// cut at 400.
#include "views/dir_listing.h"

#include <algorithm>

#include "views/child_walk.h"

namespace vorlisk {

// Appends the array by hand to the string that write_field_key returns. A comma goes before each
// element but the first, so an empty trail gives "[]".
void write_crumbs_field(JsonObjectWriter& obj, std::span<const Crumb> crumbs) {
  std::string& out = write_field_key(obj, "crumbs");
  out.push_back('[');
  for (size_t i = 0; i < crumbs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"frn\":");
    append_u64(out, crumbs[i].frn);
    out.append(",\"name\":");
    append_json_string(out, crumbs[i].name);
    out.push_back('}');
  }
  out.push_back(']');
}

// Climbs from the folder through parent_frn, so the crumbs are gathered leaf first and reversed at
// the end. With 70 under 40 under the root, the loop gathers 70, 40, 5 and the caller gets 5, 40,
// 70.
std::vector<Crumb> breadcrumb_trail(const VolumeIndex& index, Frn frn, size_t max_crumbs) {
  std::vector<Crumb> trail;
  std::vector<Frn> seen;
  Frn current = frn;
  while (trail.size() < max_crumbs) {
    // The root is tested before the lookup: its crumb takes the location's root path as its name,
    // and the climb ends even if the root's record names itself as parent.
    if (current == ROOT_FRN) {
      trail.push_back(Crumb{index.root, ROOT_FRN});
      break;
    }
    if (std::find(seen.begin(), seen.end(), current) != seen.end()) break;
    seen.push_back(current);
    const uint32_t* i = index.by_frn.find(current);
    if (!i) {
      trail.push_back(Crumb{"", current});
      break;
    }
    trail.push_back(Crumb{std::string(index.name(*i)), current});
    current = index.records[*i].parent_frn;
  }
  std::reverse(trail.begin(), trail.end());
  return trail;
}

// `index` refers into the locked map, so everything taken from it is copied into `out` before the
// volumes are unlocked.
Result<DirListing> list_dir(ViewContext& ctx, const ListDirRequest& req) {
  auto volumes = ctx.volumes.lock();
  auto found = volumes->find(req.vol);
  if (found == volumes->end()) return make_error(std::string(VOLUME_NOT_SCANNED_TEXT));
  const VolumeIndex& index = found->second;
  ChildWalk walk(ctx, req.vol, index, req.filter, req.by_age, req.gen);
  const bool filtered = walk.filtered();

  std::vector<ChildSize> children;
  const std::span<const uint32_t> candidates = walk.children_of(req.frn);
  // The loop runs one step past the last child, so superseded_at is also asked after the final
  // measurement, and once for an empty folder. With 3 candidates k goes from 0 to 3, and the break
  // comes after the check at 3.
  for (size_t k = 0; k <= candidates.size(); ++k) {
    if (walk.superseded_at(k)) return make_error(std::string(SUPERSEDED_TEXT));
    if (k == candidates.size()) break;
    const uint32_t i = candidates[k];
    const IndexRecord& r = index.records[i];
    // A record that names itself as its parent is among its own children; without the second test
    // the folder would list itself.
    if (r.deleted || r.frn == req.frn) continue;
    const ChildSize child = walk.measure(i);
    // Under filters a child without passing files is no part of the view.
    if (filtered && child.size == 0) continue;
    children.push_back(child);
  }
  // The record number settles equal sizes and names. std::partial_sort is not stable, so without
  // this last key the order of ties, and which of them survive the cut, would be unspecified.
  const auto before = [&](const ChildSize& a, const ChildSize& b) {
    if (a.size != b.size) return a.size > b.size;
    const std::string_view an = index.name(a.record), bn = index.name(b.record);
    if (an != bn) return an < bn;  // unsigned bytes, a prefix first
    return a.record < b.record;
  };
  DirListing out;
  out.vol = req.vol;
  out.frn = req.frn;
  // Exactly 400 children are not truncated; 401 are, and one is dropped. Only the first `kept`
  // elements are in order after the partial sort, so nothing beyond them may be read as ranked.
  out.truncated = children.size() > LIST_MAX_ITEMS;
  const size_t kept = std::min(children.size(), LIST_MAX_ITEMS);
  std::partial_sort(children.begin(), children.begin() + kept, children.end(), before);
  out.items.reserve(kept);
  for (size_t k = 0; k < kept; ++k) {
    const IndexRecord& r = index.records[children[k].record];
    out.items.push_back(ListItem{std::string(index.name(children[k].record)), r.frn, children[k].size,
                                 children[k].mtime_ms, r.is_dir != 0});
  }
  // The total is asked from the walk and not summed over the items, so cutting the list does not
  // lower it.
  out.total = walk.folder_size(req.frn);
  out.crumbs = breadcrumb_trail(index, req.frn);
  out.path = record_path(index, req.frn);
  const bool wants_space = req.frn == ROOT_FRN && !filtered && ctx.space;
  // The root is copied here because `index` must not be touched once the volumes are unlocked, and
  // the space query runs after that.
  const std::string root = wants_space ? index.root : std::string();
  walk.release_view();
  volumes.unlock();
  if (wants_space) {
    if (auto space = ctx.space(root)) {
      out.capacity = space->capacity;
      out.free = space->free;
      out.used = space->used;
    }
  }
  return out;
}

std::string write_dir_listing_json(const DirListing& listing) {
  std::string out;
  // A size estimate to spare reallocations: 10 items reserve 128 + 960 = 1088 bytes, and longer
  // names simply make the string grow.
  out.reserve(128 + listing.items.size() * 96);
  JsonObjectWriter obj(out);
  write_u32_field(obj, "vol", listing.vol);
  write_u64_field(obj, "frn", listing.frn);
  write_string_field(obj, "path", listing.path);
  write_u64_field(obj, "total", listing.total);
  // The array and its rows append to the same string as `obj`, so each row is closed before the
  // next begins, and the array before "truncated" is written.
  JsonArrayWriter items(write_field_key(obj, "items"));
  for (const ListItem& item : listing.items) {
    JsonObjectWriter row(items.next());
    write_u64_field(row, "frn", item.frn);
    write_string_field(row, "name", item.name);
    write_bool_field(row, "is_dir", item.is_dir);
    write_u64_field(row, "size", item.size);
    write_mtime_ms_field(row, item.mtime_ms);
    end_json_object(row);
  }
  items.end();
  write_bool_field(obj, "truncated", listing.truncated);
  write_crumbs_field(obj, listing.crumbs);
  write_opt_u64_field(obj, "capacity", listing.capacity);
  write_opt_u64_field(obj, "free", listing.free);
  write_opt_u64_field(obj, "used", listing.used);
  end_json_object(obj);
  return out;
}

}  // namespace vorlisk
