// Typed-path lookup and empty-folder finding.
#include "views/locate.h"

#include <algorithm>

#include "index/frn_map.h"
#include "json/json_writer.h"
#include "index/roots.h"
#include "common/path_check.h"
#include "platform/dir_listing.h"
#include "platform/file_access.h"
#include "text/text.h"

namespace vorlisk {

// The result is a view into `path` and lives no longer than the caller's string. "C:\Data\/" loses
// both separators, while "/a\" stays whole, since a backslash can belong to a POSIX name.
std::string_view trim_trailing_separators(std::string_view path) {
  const bool posix = !path.empty() && path.front() == '/';
  std::string_view out = path;
  while (!out.empty() && (out.back() == '/' || (!posix && out.back() == '\\'))) out.remove_suffix(1);
  if (out.empty() && posix) return path.substr(0, 1);
  return out;
}

bool path_inside_location(std::string_view path, std::string_view root) {
  // This machine's whole tree, "/", holds every other absolute path.
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return is_within_root(path, root);
}

bool path_in_location(std::string_view path, std::string_view root) {
  return roots_equal(path, root) || path_inside_location(path, root);
}

// `best` points into the map, so the lock is held until the lookup is done; the result carries
// only numbers.
Result<LocatedPath> locate_path(Guarded<VolumeMap>& volumes, std::string_view path) {
  const std::string_view t = trim_trailing_separators(trim_typed_path(path));
  if (t.empty()) return make_error(std::string(ENTER_FOLDER_PATH_TEXT));
  auto locked = volumes.lock();
  const std::pair<const uint32_t, VolumeIndex>* best = nullptr;
  for (const auto& entry : *locked) {
    if (!path_in_location(t, entry.second.root)) continue;
    // The longest root wins where locations nest: for "/home/x" both "/" and "/home" match, and
    // "/home" is taken whatever the order of the map.
    if (!best || entry.second.root.size() > best->second.root.size()) best = &entry;
  }
  if (!best) return make_error(std::string(PATH_NOT_IN_LOCATION_TEXT));
  // The root is answered before the index lookup, with no entry number, which the reply writes as
  // null.
  if (roots_equal(t, best->second.root)) return LocatedPath{best->first, std::nullopt};
  const std::optional<Frn> frn = find_path_frn(best->second, t);
  if (!frn) return make_error(std::string(LOCATE_NOT_FOUND_TEXT));
  return LocatedPath{best->first, frn};
}

std::string write_located_path_json(const LocatedPath& located) {
  std::string out = "[";
  append_u64(out, located.vol);
  out.push_back(',');
  if (located.frn) {
    append_u64(out, *located.frn);
  } else {
    out.append("null");
  }
  out.push_back(']');
  return out;
}

namespace {

// The most folders one offered folder may hold for its listing again.
constexpr size_t EMPTY_CHECK_MAX_FOLDERS = 10'000;

// Whether the folder at `path` holds nothing but folders now, all the way down.
bool holds_only_folders(const Platform& platform, const std::string& path) {
  // Used as a stack of folders still to list; one entry that is no plain folder ends the whole
  // check.
  std::vector<std::string> pending{path};
  size_t listed = 0;
  while (!pending.empty()) {
    // The 10,000th folder is still listed and the next one gives false, so a tree too large to
    // check is not offered as empty.
    if (++listed > EMPTY_CHECK_MAX_FOLDERS) return false;
    // Taken out of the vector before the listing, because the sink pushes to `pending` and may
    // reallocate it.
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    bool only_folders = true;
    auto sink = [&](const DirEntryView& e) {
      // Links and mount points count as content even when they are folders, and are not entered.
      if (!e.is_dir || e.is_reparse || e.mount_point) {
        only_folders = false;
        return;
      }
      pending.push_back(folder + "/" + std::string(e.name));
    };
    const uint32_t error = platform.files().folders().list_at(FolderPlace{folder}, /*follow_link=*/false, sink, nullptr);
    // A listing error counts as content too, so a folder that is gone or unreadable is left out.
    if (error != 0 || !only_folders) return false;
  }
  return true;
}

}  // namespace

// Works in three passes: a walk down collects the folders and those with direct content, a climb
// marks everything above that content, and the last pass picks the top-most unmarked folders.
Result<std::vector<std::string>> find_empty_dirs(Guarded<VolumeMap>& volumes,
                                                 Guarded<std::optional<ParentIndex>>& parents,
                                                 std::string_view path, const Platform& platform) {
  const std::string_view p = trim_trailing_separators(path);
  auto locked = volumes.lock();
  const std::pair<const uint32_t, VolumeIndex>* location = nullptr;
  for (const auto& entry : *locked) {
    if (path_in_location(p, entry.second.root)) {
      location = &entry;
      break;
    }
  }
  if (!location) return make_error(std::string(FOLDER_NOT_IN_LOCATION_TEXT));
  const VolumeIndex& index = location->second;
  const std::optional<Frn> start = find_path_frn(index, p);
  if (!start) return make_error(std::string(FOLDER_NOT_FOUND_TEXT));
  // The shared pointer keeps the table alive during the walk; its children are record positions in
  // `index`, so the volumes stay locked as well.
  const std::shared_ptr<const ChildTable> table = cached_child_table(parents, location->first, index);

  std::vector<Frn> subtree{*start};
  FrnMap<uint8_t> in_subtree;
  in_subtree[*start] = 1;
  FrnMap<Frn> parent_of;
  std::vector<Frn> holds_file;
  FrnMap<uint8_t> holds_file_seen;
  std::vector<Frn> level{*start}, next;
  std::vector<uint32_t> scratch;
  while (!level.empty()) {
    next.clear();
    for (Frn folder : level) {
      for (uint32_t i : table->children_of(index, folder, scratch)) {
        const IndexRecord& r = index.records[i];
        if (r.deleted) continue;
        if (r.is_dir) {
          if (in_subtree.contains(r.frn)) continue;  // met before: a cycle of parent links
          in_subtree[r.frn] = 1;
          // Set once, by the folder that first reaches this one, so these links form a tree that
          // ends at the start even when the records' own parents form a cycle.
          parent_of[r.frn] = folder;
          subtree.push_back(r.frn);
          next.push_back(r.frn);
          // A folder the scan could not list may hold anything: never empty.
          if (r.unreadable && !holds_file_seen.contains(r.frn)) {
            holds_file_seen[r.frn] = 1;
            holds_file.push_back(r.frn);
          }
        } else if (!holds_file_seen.contains(folder)) {
          holds_file_seen[folder] = 1;
          holds_file.push_back(folder);
        }
      }
    }
    level.swap(next);
  }
  FrnMap<uint8_t> non_empty;
  for (Frn f : holds_file) {
    // The climb stops at a folder already marked, since its ancestors were marked with it; each
    // folder is thus marked once. If 20 lies below the start and holds 30 and 40, a file in 30
    // marks 30, 20 and the start, leaving 40 empty.
    while (!non_empty.contains(f)) {
      non_empty[f] = 1;
      const Frn* up = parent_of.find(f);
      if (!up || !in_subtree.contains(*up)) break;
      f = *up;
    }
  }
  std::vector<std::string> paths;
  for (Frn d : subtree) {
    if (d == *start || non_empty.contains(d)) continue;
    const Frn* up = parent_of.find(d);
    // An empty folder is reported only if its parent is the start or non-empty. With no file in 30
    // or 40, 20 alone is listed, as it covers both.
    if (!up || *up == *start || non_empty.contains(*up)) paths.push_back(record_path(index, d));
  }
  // The paths are strings of their own, so the slow disk listings below can run without holding up
  // other users of the volumes.
  locked.unlock();
  // A drive read from its own records is listed by its index alone.
  std::erase_if(paths, [&](const std::string& folder) {
    return is_system_path(folder) && !holds_only_folders(platform, folder);
  });
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace vorlisk
