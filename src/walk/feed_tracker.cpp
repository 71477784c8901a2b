// The mirror changes with every change handed out, so later events of the same
// batch see the state that the earlier ones leave.
#include "walk/feed_tracker.h"

#include <algorithm>
#include <deque>

#include "index/scan_progress.h"
#include "platform/file_access.h"
#include "text/text.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

uint64_t time_of(int64_t mtime_ms) { return mtime_ms < 0 ? 0 : static_cast<uint64_t>(mtime_ms); }

// A file's number only when it has further names, as a walk records it.
uint64_t shared_number(const DirEntryView& seen) { return !seen.is_dir && seen.links > 1 ? seen.inode : 0; }

}  // namespace

JournalUpsert upsert_of(Frn frn, Frn parent, std::string name, const DirEntryView& seen) {
  JournalUpsert u;
  u.frn = frn;
  u.parent = parent;
  u.name = std::move(name);
  u.is_dir = seen.is_dir;
  u.size = seen.is_dir ? 0 : seen.size;
  u.alloc_size = seen.is_dir && seen.mount_point ? 0 : seen.alloc_size;
  u.mtime_ms = time_of(seen.mtime_ms);
  u.inode = shared_number(seen);
  return u;
}

FeedTracker::FeedTracker(const VolumeIndex& index) : root_(index.root), root_alloc_(index.root_alloc_size) {
  nodes_.reserve(index.records.size());
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    const IndexRecord& r = index.records[i];
    if (r.deleted) continue;
    next_frn_ = std::max(next_frn_, r.frn + 1);
    put(r.frn, Node{r.parent_frn, std::string(index.name(i)), r.is_dir != 0, r.size, r.mtime_ms});
  }
  for (const auto& [frn, inode] : index.link_names.inode_of) {
    link(frn, inode);
    set_number(frn, inode);
  }
}

size_t FeedTracker::read_handles(FeedFiles& files) {
  size_t missing = 0;
  if (std::optional<std::string> h = files.handle_of(root_)) {
    folder_by_handle_[*h] = ROOT_FRN;
    handle_by_folder_[ROOT_FRN] = *h;
  } else {
    ++missing;
  }
  for (const auto& [frn, node] : nodes_) {
    if (!node.is_dir) continue;
    std::optional<std::string> h = files.handle_of(path_of(frn));
    // The handles are read after the mark, while the location may change: a
    // folder whose time differs from the index's may be another one made in
    // its place since, which the events still to be read do not describe. It
    // is found by where it lies when an event names it.
    const std::optional<DirEntryView> now = files.stat_entry(path_of(node.parent), node.name);
    if (now && now->is_reparse) {  // a link to a folder: that handle is its target's
      links_.insert(frn);
      continue;
    }
    if (h && (!now || !now->is_dir || now->mtime_ms != node.mtime_ms)) h.reset();
    if (h) {
      folder_by_handle_[*h] = frn;
      handle_by_folder_[frn] = *h;
    } else {
      without_handle_.insert(frn);
      ++missing;
    }
  }
  return missing;
}

std::optional<Frn> FeedTracker::folder_of(const std::string& handle) const {
  auto it = folder_by_handle_.find(handle);
  if (it == folder_by_handle_.end()) return std::nullopt;
  return it->second;
}

std::optional<Frn> FeedTracker::by_names(std::string_view inside) const {
  Frn at = ROOT_FRN;
  while (!inside.empty()) {
    const size_t slash = inside.find('/');
    const std::optional<Frn> next = child(at, std::string(inside.substr(0, slash)));
    if (!next || !nodes_.at(*next).is_dir) return std::nullopt;
    at = *next;
    inside = slash == std::string_view::npos ? std::string_view{} : inside.substr(slash + 1);
  }
  return at;
}

void FeedTracker::reread_folders_without_handles(FeedFiles& files, std::vector<JournalChange>& out) {
  std::vector<std::pair<size_t, Frn>> unsure;  // (depth, folder), shallowest first
  for (Frn frn : without_handle_) {
    size_t depth = 0;
    for (Frn at = frn; at != ROOT_FRN && depth <= nodes_.size(); ++depth) {
      auto it = nodes_.find(at);
      if (it == nodes_.end()) break;
      at = it->second.parent;
    }
    unsure.emplace_back(depth, frn);
  }
  std::sort(unsure.begin(), unsure.end());
  for (const auto& [depth, frn] : unsure) {
    auto it = nodes_.find(frn);
    if (it == nodes_.end() || !without_handle_.contains(frn)) continue;  // read again with a folder above
    // Whatever stands at its name now is read as new: what the mirror held
    // there is not known to be it.
    const Frn parent = it->second.parent;
    const std::string name = it->second.name;
    remove_subtree(frn, out);
    if (parent == ROOT_FRN || nodes_.contains(parent)) on_place(parent, name, files, out);
  }
}

std::optional<Frn> FeedTracker::recover_folder(const std::string& handle, FeedFiles& files,
                                               std::vector<JournalChange>& out) {
  if (std::optional<Frn> known = folder_of(handle)) return known;
  // Most events of a file system lie outside the location: each such folder is
  // looked up once (a folder that moves in later is named by that move).
  if (outside_.contains(handle)) return std::nullopt;
  if (outside_.size() >= MAX_OUTSIDE_FOLDERS) outside_.clear();
  // A folder whose handle could not be read when it was added: where it lies
  // now says which record it is, when that is inside the location.
  const std::optional<std::string> path = files.folder_path(handle);
  const std::optional<std::string> root_now =
      handle_by_folder_.contains(ROOT_FRN) ? files.folder_path(handle_by_folder_.at(ROOT_FRN)) : std::nullopt;
  if (!path || !root_now || path->size() <= root_now->size() + 1 || path->compare(0, root_now->size(), *root_now) != 0 ||
      (*path)[root_now->size()] != '/') {
    outside_.insert(handle);
    return std::nullopt;
  }
  const std::string_view inside = std::string_view(*path).substr(root_now->size() + 1);
  std::optional<Frn> found = by_names(inside);
  if (!found) {
    // A folder of the location that the mirror cannot place: the mirror is
    // out of step where it holds folders without handles, which moved on
    // after they were walked. Those are read again, and the folder sought
    // may then be one of them.
    reread_folders_without_handles(files, out);
    found = by_names(inside);
    if (!found) return std::nullopt;
  }
  const Frn at = *found;
  // A record that has a handle of its own is another folder: the mirror has
  // not yet seen the change that put this one at its place.
  if (auto own = handle_by_folder_.find(at); own != handle_by_folder_.end() && own->second != handle) {
    return std::nullopt;
  }
  folder_by_handle_[handle] = at;
  handle_by_folder_[at] = handle;
  without_handle_.erase(at);
  return at;
}

std::optional<Frn> FeedTracker::child(Frn parent, const std::string& name) const {
  auto folder = children_.find(parent);
  if (folder == children_.end()) return std::nullopt;
  auto it = folder->second.find(name);
  if (it == folder->second.end()) return std::nullopt;
  return it->second;
}

bool FeedTracker::lies_within(Frn frn, Frn folder) const {
  for (size_t steps = 0; steps <= nodes_.size(); ++steps) {
    if (frn == folder) return true;
    if (frn == ROOT_FRN) return false;
    auto it = nodes_.find(frn);
    if (it == nodes_.end()) return false;
    frn = it->second.parent;
  }
  return false;
}

std::string FeedTracker::path_of(Frn frn) const {
  std::vector<const std::string*> names;
  for (Frn at = frn; at != ROOT_FRN && names.size() <= nodes_.size();) {
    auto it = nodes_.find(at);
    if (it == nodes_.end()) break;
    names.push_back(&it->second.name);
    at = it->second.parent;
  }
  std::string path = root_;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(**it);
  }
  return path;
}

std::string FeedTracker::where(Frn frn, FeedFiles& files) const {
  if (auto h = handle_by_folder_.find(frn); h != handle_by_folder_.end()) {
    if (std::optional<std::string> now = files.folder_path(h->second)) return *now;
  }
  return path_of(frn);
}

void FeedTracker::put(Frn frn, Node node) {
  children_[node.parent][node.name] = frn;
  if (node.number != 0) names_by_number_[node.number].push_back(frn);
  nodes_[frn] = std::move(node);
}

void FeedTracker::set_number(Frn frn, uint64_t number) {
  auto it = nodes_.find(frn);
  if (it == nodes_.end() || it->second.is_dir || it->second.number == number) return;
  Node node = std::move(it->second);
  take(frn);
  node.number = number;
  put(frn, std::move(node));
}

void FeedTracker::take(Frn frn) {
  auto it = nodes_.find(frn);
  if (it == nodes_.end()) return;
  auto folder = children_.find(it->second.parent);
  if (folder != children_.end()) {
    auto named = folder->second.find(it->second.name);
    if (named != folder->second.end() && named->second == frn) folder->second.erase(named);
    if (folder->second.empty()) children_.erase(folder);
  }
  if (auto same = names_by_number_.find(it->second.number); it->second.number != 0 && same != names_by_number_.end()) {
    std::erase(same->second, frn);
    if (same->second.empty()) names_by_number_.erase(same);
  }
  nodes_.erase(it);
}

void FeedTracker::link(Frn frn, uint64_t inode) {
  unlink(frn);
  if (inode == 0) return;
  file_of_name_[frn] = inode;
  names_of_file_[inode].push_back(frn);
}

void FeedTracker::unlink(Frn frn) {
  auto it = file_of_name_.find(frn);
  if (it == file_of_name_.end()) return;
  std::vector<Frn>& names = names_of_file_[it->second];
  std::erase(names, frn);
  if (names.empty()) names_of_file_.erase(it->second);
  file_of_name_.erase(it);
}

std::vector<JournalChange> FeedTracker::translate(const std::vector<FeedEvent>& events, FeedFiles& files) {
  std::vector<JournalChange> out;
  touched_.clear();
  for (const FeedEvent& event : events) {
    if (event.mask & FEED_RENAME) {
      on_rename(event, files, out);
      continue;
    }
    const std::optional<Frn> folder = recover_folder(event.place.folder, files, out);
    if (!folder) {  // outside the location, or a folder it never held (gone again)
      refresh_by_own_id(event, /*inside=*/false, files, out);
      continue;
    }
    if (event.place.name == ".") {
      touched_.insert(*folder);
      continue;
    }
    // The kernel merges events of one name that wait unread (a create and a
    // delete become one), so the mask does not say what is there now: the
    // entry is read again whatever the event was.
    touched_.insert(*folder);
    if (!on_place(*folder, from_system_bytes(event.place.name), files, out)) {
      refresh_by_own_id(event, /*inside=*/true, files, out);
    }
  }
  reread_unplaced(files, out);
  if (std::exchange(folders_changed_, false)) reread_links(files, out);
  read_touched_times(files, out);
  return out;
}

void FeedTracker::read_touched_times(FeedFiles& files, std::vector<JournalChange>& out) {
  for (Frn frn : touched_) {
    if (frn == ROOT_FRN) {
      read_root_blocks(where(ROOT_FRN, files), files, out);
      continue;
    }
    auto it = nodes_.find(frn);
    if (it == nodes_.end() || !it->second.is_dir || links_.contains(frn)) continue;
    std::optional<DirEntryView> seen = files.stat_entry(where(frn, files), ".");
    if (!seen || !seen->is_dir || seen->mtime_ms == it->second.mtime_ms) continue;
    it->second.mtime_ms = seen->mtime_ms;
    out.emplace_back(JournalModified{frn, 0, time_of(seen->mtime_ms), seen->alloc_size, 0, /*folder_time=*/true});
  }
  touched_.clear();
}

std::optional<size_t> FeedCheckTurns::take(FeedTracker& tracker, FeedFiles& files, std::vector<JournalChange>& out,
                                           const Clock& clock) {
  const Clock::SteadyTime began = clock.steady_now();
  if (every_.count() <= 0 || began - last_ < every_) return std::nullopt;
  const auto budget = std::chrono::duration<double>(began - last_) * share_;
  last_ = began;
  const size_t repaired = tracker.check(folders_, files, out);
  const auto took = std::chrono::duration<double>(clock.steady_now() - began);
  if (took < budget / 2 && folders_ < 65'536) folders_ *= 2;
  else if (took > budget && folders_ > 1) folders_ /= 2;
  return repaired;
}

size_t FeedTracker::check(size_t folders, FeedFiles& files, std::vector<JournalChange>& out) {
  touched_.clear();
  size_t repaired = 0;
  for (size_t n = 0; n < folders; ++n) {
    if (to_check_.empty()) {
      if (n > 0) break;  // one turn at most per call
      to_check_.reserve(nodes_.size() / 4 + 1);
      for (const auto& [frn, node] : nodes_) {
        if (node.is_dir && !links_.contains(frn)) to_check_.push_back(frn);
      }
      to_check_.push_back(ROOT_FRN);
    }
    const Frn folder = to_check_.back();
    to_check_.pop_back();
    if (folder != ROOT_FRN) {
      auto it = nodes_.find(folder);
      if (it == nodes_.end() || !it->second.is_dir || links_.contains(folder)) continue;
    }
    repaired += check_folder(folder, files, out);
  }
  reread_unplaced(files, out);
  if (std::exchange(folders_changed_, false)) reread_links(files, out);
  touched_.clear();  // the folders' own times were compared already
  return repaired;
}

size_t FeedTracker::check_folders_at(const std::vector<std::string>& paths, FeedFiles& files,
                                     std::vector<JournalChange>& out) {
  size_t repaired = 0;
  std::unordered_set<Frn> checked;
  for (const std::string& path : paths) {
    // A folder the mirror does not hold yet: its nearest folder that it
    // holds is listed, which adds what is missing below it.
    std::string_view at = path;
    std::optional<Frn> folder = by_names(at);
    while (!folder && !at.empty()) {
      const size_t slash = at.rfind('/');
      at = slash == std::string_view::npos ? std::string_view{} : at.substr(0, slash);
      folder = by_names(at);
    }
    if (folder && checked.insert(*folder).second) repaired += check_folder(*folder, files, out);
  }
  return repaired;
}

size_t FeedTracker::check_folder(Frn folder, FeedFiles& files, std::vector<JournalChange>& out) {
  const std::string path = where(folder, files);
  const std::optional<std::vector<std::string>> names = files.names_in(path);
  // Gone or unreadable: its own events say so; the time of one that cannot
  // be listed is still read, as the folder holding it lists it.
  if (!names) return check_folder_time(folder, path, files, out);
  size_t repaired = 0;
  const std::unordered_set<std::string> present(names->begin(), names->end());
  std::vector<std::string> gone;
  if (auto held = children_.find(folder); held != children_.end()) {
    for (const auto& [name, frn] : held->second) {
      if (!present.contains(name)) gone.push_back(name);
    }
  }
  for (const std::string& name : gone) {
    if (!nodes_.contains(folder) && folder != ROOT_FRN) return repaired;
    on_place(folder, name, files, out);
    ++repaired;
  }
  for (const std::string& name : *names) {
    if (!nodes_.contains(folder) && folder != ROOT_FRN) return repaired;
    const std::optional<DirEntryView> seen = files.stat_entry(path, name);
    if (!seen) continue;  // gone meanwhile: its events say so
    const std::optional<Frn> known = child(folder, name);
    if (known) {
      const Node& node = nodes_.at(*known);
      // A folder by that name may be another one than the mirror's (that one
      // moved away, this one made in its place): its handle tells.
      if (node.is_dir == seen->is_dir &&
          (seen->is_dir ? still_the_folder(*known, path + "/" + name, *seen, files)
                        : node.size == seen->size && node.mtime_ms == seen->mtime_ms)) {
        continue;
      }
    }
    on_place(folder, name, files, out);
    ++repaired;
  }
  return repaired + check_folder_time(folder, path, files, out);
}

size_t FeedTracker::read_root_blocks(const std::string& path, FeedFiles& files, std::vector<JournalChange>& out) {
  const std::optional<DirEntryView> own = files.stat_entry(path, ".");
  if (!own || !own->is_dir || own->alloc_size == root_alloc_) return 0;
  root_alloc_ = own->alloc_size;
  out.emplace_back(JournalModified{ROOT_FRN, 0, time_of(own->mtime_ms), own->alloc_size, 0, /*folder_time=*/true});
  return 1;
}

size_t FeedTracker::check_folder_time(Frn folder, const std::string& path, FeedFiles& files,
                                      std::vector<JournalChange>& out) {
  if (folder == ROOT_FRN) return read_root_blocks(path, files, out);
  auto it = nodes_.find(folder);
  if (it == nodes_.end()) return 0;
  const std::optional<DirEntryView> own = files.stat_entry(path, ".");
  if (!own || !own->is_dir || own->mtime_ms == it->second.mtime_ms) return 0;
  it->second.mtime_ms = own->mtime_ms;
  out.emplace_back(JournalModified{folder, 0, time_of(own->mtime_ms), own->alloc_size, 0, /*folder_time=*/true});
  return 1;
}

bool FeedTracker::still_the_folder(Frn known, const std::string& path, const DirEntryView& seen,
                                   FeedFiles& files) const {
  // The same folder, unless another one took its name (its handle says).
  if (seen.is_reparse || seen.mount_point) return true;
  auto own = handle_by_folder_.find(known);
  if (own == handle_by_folder_.end()) return true;
  const std::optional<std::string> now = files.handle_of(path);
  return !now || *now == own->second;
}

bool FeedTracker::on_place(Frn parent, const std::string& name, FeedFiles& files, std::vector<JournalChange>& out) {
  const std::string folder = where(parent, files);
  const std::optional<DirEntryView> seen = files.stat_entry(folder, name);
  const std::optional<Frn> known = child(parent, name);
  if (!seen) {
    // Gone again: whatever the tracker held there goes with it.
    if (known) remove_subtree(*known, out);
    return false;
  }
  if (known) {
    if (seen->is_reparse) links_.insert(*known);
    else links_.erase(*known);
    const Node& node = nodes_.at(*known);
    if (node.is_dir == seen->is_dir && !seen->is_dir) {
      refresh_file(*known, *seen, files, out);
      return true;
    }
    if (node.is_dir == seen->is_dir && seen->is_reparse && links_.contains(*known)) return true;
    if (node.is_dir == seen->is_dir) {
      if (still_the_folder(*known, folder + "/" + name, *seen, files)) {
        touched_.insert(*known);
        return true;
      }
    }
    remove_subtree(*known, out);  // another entry stands there now
  }
  if (seen->is_dir) {
    // A folder that the tracker knows by its handle moved here unseen.
    if (std::optional<std::string> h = files.handle_of(folder + "/" + name)) {
      if (std::optional<Frn> moved = folder_of(*h); moved && *moved != ROOT_FRN && nodes_.contains(*moved)) {
        move(*moved, parent, name, seen, files, out);
        return true;
      }
    }
  }
  add_new(parent, name, *seen, files, out);
  return true;
}

void FeedTracker::on_rename(const FeedEvent& event, FeedFiles& files, std::vector<JournalChange>& out) {
  const std::optional<Frn> from =
      event.old_place.folder.empty() ? std::nullopt : recover_folder(event.old_place.folder, files, out);
  const std::optional<Frn> to = recover_folder(event.place.folder, files, out);
  const std::optional<Frn> moved = from ? child(*from, from_system_bytes(event.old_place.name)) : std::nullopt;
  if (from) touched_.insert(*from);
  if (!to) {
    if (moved) remove_subtree(*moved, out);  // out of the location
    return;
  }
  touched_.insert(*to);
  const std::string name = from_system_bytes(event.place.name);
  if (!moved) {
    on_place(*to, name, files, out);  // into the location
    return;
  }
  const std::string folder = where(*to, files);
  const std::optional<DirEntryView> seen = files.stat_entry(folder, name);
  if (!seen && !files.lists(folder)) return remove_subtree(*moved, out);  // into a folder the reader may not list
  if (seen && seen->is_dir && nodes_.at(*moved).is_dir && !seen->is_reparse && !seen->mount_point) {
    // A walk read after the rename found the folder at its new place already
    // and took its handle: that copy got the events read since, while what
    // the tracker held under the old name is older.
    if (const std::optional<Frn> there = child(*to, name); there && *there != *moved && nodes_.at(*there).is_dir) {
      const std::optional<std::string> now = files.handle_of(folder + "/" + name);
      if (now && folder_of(*now) == there && !lies_within(*there, *moved)) {
        remove_subtree(*moved, out);
        touched_.insert(*there);
        return;
      }
    }
    // Events are read late: the folder the tracker holds under the old name
    // may be one made there after the rename (a walk found it), while the
    // renamed one arrived unseen. Their handles tell them apart; what the
    // tracker held is then not known to be either, so both places are read
    // again.
    auto own = handle_by_folder_.find(*moved);
    const std::optional<std::string> now = files.handle_of(folder + "/" + name);
    if (own != handle_by_folder_.end() && now && *now != own->second) {
      remove_subtree(*moved, out);
      on_place(*from, from_system_bytes(event.old_place.name), files, out);
      on_place(*to, name, files, out);
      return;
    }
  }
  if (seen && seen->is_dir != nodes_.at(*moved).is_dir) {
    // Something else stands there already: the moved entry went on meanwhile.
    remove_subtree(*moved, out);
    on_place(*to, name, files, out);
    return;
  }
  move(*moved, *to, name, seen, files, out);
}

void FeedTracker::move(Frn frn, Frn parent, const std::string& name, const std::optional<DirEntryView>& seen,
                       FeedFiles& files, std::vector<JournalChange>& out) {
  // A rename over an entry replaces it.
  if (std::optional<Frn> there = child(parent, name); there && *there != frn) {
    // A mirror out of step may hold the moved entry below the one it
    // replaces: both go, and what stands there now is read anew.
    const bool below = lies_within(frn, *there);
    remove_subtree(*there, out);
    if (below) {
      on_place(parent, name, files, out);
      return;
    }
  }
  // A folder cannot move below itself; a mirror that says so is out of step.
  if (lies_within(parent, frn)) return remove_subtree(frn, out);
  Node node = nodes_.at(frn);
  take(frn);
  node.parent = parent;
  node.name = name;
  JournalUpsert u;
  if (seen) {
    u = upsert_of(frn, parent, name, *seen);
    // What stands at the new place may be another file than the one moved
    // (events are read late): the name joins the group of the file it is.
    if (!node.is_dir && !seen->is_dir) u.inode = regroup(frn, *seen, files, out, {node.size, node.mtime_ms});
    node.size = u.size;
    node.mtime_ms = seen->mtime_ms;
    node.number = seen->is_dir ? 0 : seen->inode;
  } else {  // moved on again: the next event says where; the sizes stay
    u.frn = frn;
    u.parent = parent;
    u.name = name;
    u.is_dir = node.is_dir;
    u.size = node.size;
    u.mtime_ms = time_of(node.mtime_ms);
    u.alloc_size = ALLOC_AS_SIZE;
  }
  if (!node.is_dir && !seen && file_of_name_.contains(frn)) u.inode = file_of_name_.at(frn);
  if (node.is_dir) {
    folders_changed_ = true;
    if (!links_.contains(frn)) touched_.insert(frn);
  }
  put(frn, std::move(node));
  out.emplace_back(std::move(u));
}

uint64_t FeedTracker::regroup(Frn frn, const DirEntryView& seen, FeedFiles& files, std::vector<JournalChange>& out,
                              std::pair<uint64_t, int64_t> before) {
  uint64_t number = shared_number(seen);
  // Another file under this name (replaced, or deleted and made again, or
  // moved here while its events wait unread): the name leaves the group of
  // the file it was, and says so with its new number.
  if (auto was = file_of_name_.find(frn); was != file_of_name_.end() && was->second != seen.inode) {
    unlink(frn);
    if (number == 0) number = seen.inode;
  }
  if (number != 0 && !file_of_name_.contains(frn)) {
    link(frn, number);
    // The other names still hold what this one held before the change.
    find_other_names(frn, seen, files, out, before);
  }
  return number;
}

void FeedTracker::refresh_file(Frn frn, const DirEntryView& seen, FeedFiles& files, std::vector<JournalChange>& out,
                               bool with_other_names) {
  const Node& was = nodes_.at(frn);
  const uint64_t number = regroup(frn, seen, files, out, {was.size, was.mtime_ms});
  set_number(frn, seen.inode);
  Node& node = nodes_.at(frn);
  node.size = seen.size;
  node.mtime_ms = seen.mtime_ms;
  out.emplace_back(JournalModified{frn, seen.size, time_of(seen.mtime_ms), seen.alloc_size, number});
  if (with_other_names) refresh_other_names(frn, files, out);
}

void FeedTracker::refresh_by_own_id(const FeedEvent& event, bool inside, FeedFiles& files,
                                    std::vector<JournalChange>& out) {
  // A write through a name that is gone by now (a further name of a file,
  // removed again, or in a folder removed again, before its events were read)
  // changed the file, whose other names get no event of their own: the
  // event's own id of the file finds them while they keep it. The name may
  // have come and gone unseen while the file had one name in the mirror, so
  // a name gone from a folder of the location is looked up whatever the
  // mirror holds in groups; most events outside it are not.
  if (event.target.empty() || event.is_dir() || (!inside && names_of_file_.empty()) ||
      !(event.mask & (FEED_MODIFY | FEED_CLOSE_WRITE | FEED_ATTRIB))) {
    return;
  }
  if (std::optional<uint64_t> number = files.file_number(event.target)) refresh_names_of(*number, 0, files, out);
}

void FeedTracker::reread_unplaced(FeedFiles& files, std::vector<JournalChange>& out) {
  if (unplaced_.empty()) return;
  // A name that is still not where the mirror holds it waits for the event
  // that moves it (or removes it) in a later batch; a mirror out of step
  // keeps only so many.
  std::unordered_set<Frn> waiting;
  for (Frn frn : std::exchange(unplaced_, {})) {
    auto it = nodes_.find(frn);
    if (it == nodes_.end() || it->second.is_dir) continue;
    const std::optional<DirEntryView> seen = files.stat_entry(where(it->second.parent, files), it->second.name);
    if (!seen) {
      waiting.insert(frn);
      continue;
    }
    if (seen->is_dir) continue;  // a folder now: its own events say so
    refresh_file(frn, *seen, files, out, /*with_other_names=*/false);
  }
  unplaced_.merge(waiting);
  if (unplaced_.size() > MAX_UNPLACED) unplaced_.clear();
}

void FeedTracker::refresh_other_names(Frn frn, FeedFiles& files, std::vector<JournalChange>& out) {
  if (auto group = file_of_name_.find(frn); group != file_of_name_.end()) refresh_names_of(group->second, frn, files, out);
}

void FeedTracker::refresh_names_of(uint64_t number, Frn skip, FeedFiles& files, std::vector<JournalChange>& out) {
  auto group = names_of_file_.find(number);
  auto read_as = names_by_number_.find(number);
  if (group == names_of_file_.end() && read_as == names_by_number_.end()) return;
  // Sizes and times are the file's, not the name's: its other names, which no
  // event names, change with it. Only the names that still are this file do:
  // a name whose events wait unread may hold another file by now (and a file
  // system hands the numbers of deleted files out again), so each is read.
  // Names read as the file but not grouped with it are read the same way.
  std::vector<Frn> names;  // refreshing a name may change the group
  if (group != names_of_file_.end()) names = group->second;
  std::vector<Frn> ungrouped;
  if (read_as != names_by_number_.end()) {
    for (Frn other : read_as->second) {
      if (std::find(names.begin(), names.end(), other) == names.end()) ungrouped.push_back(other);
    }
  }
  for (Frn other : ungrouped) {
    auto it = other == skip ? nodes_.end() : nodes_.find(other);
    if (it == nodes_.end()) continue;
    const std::optional<DirEntryView> again = files.stat_entry(where(it->second.parent, files), it->second.name);
    if (!again) unplaced_.insert(other);
    if (again && !again->is_dir) refresh_file(other, *again, files, out, /*with_other_names=*/false);
  }
  for (Frn other : names) {
    auto it = other == skip ? nodes_.end() : nodes_.find(other);
    if (it == nodes_.end()) continue;
    const std::optional<DirEntryView> again = files.stat_entry(where(it->second.parent, files), it->second.name);
    // Gone or a folder now: its own events say so; or moved with a folder
    // whose move is still to be read.
    if (!again) unplaced_.insert(other);
    if (!again || again->is_dir) continue;
    if (again->inode != number) {
      refresh_file(other, *again, files, out, /*with_other_names=*/false);
      continue;
    }
    it->second.size = again->size;
    it->second.mtime_ms = again->mtime_ms;
    out.emplace_back(JournalModified{other, again->size, time_of(again->mtime_ms), again->alloc_size, number});
  }
}

void FeedTracker::find_other_names(Frn frn, const DirEntryView& seen, FeedFiles& files,
                                   std::vector<JournalChange>& out, std::optional<std::pair<uint64_t, int64_t>> before) {
  const uint64_t number = seen.inode;
  const std::vector<Frn>& known = names_of_file_[number];
  if (known.size() >= seen.links) return;  // every name of it is known already
  // Names of one file share its size and time: only those are read again.
  std::vector<Frn> candidates;
  for (const auto& [other, node] : nodes_) {
    const bool same_now = node.size == seen.size && node.mtime_ms == seen.mtime_ms;
    const bool same_before = before && node.size == before->first && node.mtime_ms == before->second;
    if (other != frn && !node.is_dir && (same_now || same_before) && !file_of_name_.contains(other)) {
      candidates.push_back(other);
    }
  }
  for (Frn other : candidates) {
    const Node& node = nodes_.at(other);
    std::optional<DirEntryView> again = files.stat_entry(where(node.parent, files), node.name);
    if (!again) unplaced_.insert(other);
    if (!again || again->is_dir || again->inode != number) continue;
    link(other, number);
    set_number(other, number);
    out.emplace_back(JournalModified{other, again->size, time_of(again->mtime_ms), again->alloc_size, number});
  }
  auto group = names_of_file_.find(number);
  if (group != names_of_file_.end() && group->second.size() < seen.links) read_unknown_numbers(number, files, out);
}

void FeedTracker::read_unknown_numbers(uint64_t number, FeedFiles& files, std::vector<JournalChange>& out) {
  // A walk records the number of a file of one name as none: such a file
  // that got a further name, written through before its create was read,
  // matches it neither in size nor in time. The files whose number the
  // mirror does not know are read once each, folder by folder.
  std::unordered_map<Frn, std::vector<Frn>> by_folder;
  for (const auto& [frn, node] : nodes_) {
    if (!node.is_dir && node.number == 0) by_folder[node.parent].push_back(frn);
  }
  for (const auto& [parent, names] : by_folder) {
    const std::string folder = where(parent, files);
    for (Frn other : names) {
      auto it = nodes_.find(other);
      if (it == nodes_.end()) continue;
      const std::optional<DirEntryView> again = files.stat_entry(folder, it->second.name);
      if (!again || again->is_dir || again->inode == 0) continue;  // its own events say what it is now
      set_number(other, again->inode);
      if (again->inode != number) continue;
      link(other, number);
      out.emplace_back(JournalModified{other, again->size, time_of(again->mtime_ms), again->alloc_size, number});
      Node& node = nodes_.at(other);
      node.size = again->size;
      node.mtime_ms = again->mtime_ms;
    }
  }
}

void FeedTracker::add_new(Frn parent, const std::string& name, const DirEntryView& seen, FeedFiles& files,
                          std::vector<JournalChange>& out) {
  const Frn frn = next_frn_++;
  JournalUpsert top = upsert_of(frn, parent, name, seen);
  if (seen.is_reparse) links_.insert(frn);
  if (seen.is_dir) folders_changed_ = true;
  const uint64_t number = seen.is_dir ? 0 : seen.inode;
  if (top.inode != 0) {
    link(frn, top.inode);
    put(frn, Node{parent, name, false, seen.size, seen.mtime_ms, number});
    find_other_names(frn, seen, files, out);
  } else {
    put(frn, Node{parent, name, seen.is_dir, top.size, seen.mtime_ms, number});
  }
  out.emplace_back(std::move(top));
  if (!seen.is_dir || seen.is_reparse || seen.mount_point) return;
  add_below(frn, where(parent, files) + "/" + name, files, out);
}

void FeedTracker::add_below(Frn frn, const std::string& path, FeedFiles& files, std::vector<JournalChange>& out) {
  // Folders read with a walk of their own, each after its handle: a handle
  // read before the walk names the folder walked, or one that the events
  // still to be read put there.
  std::deque<std::pair<Frn, std::string>> to_walk{{frn, path}};
  while (!to_walk.empty()) {
    const auto [folder, folder_path] = std::move(to_walk.front());
    to_walk.pop_front();
    if (!nodes_.contains(folder)) continue;  // removed as a copy meanwhile
    if (std::optional<std::string> h = files.handle_of(folder_path)) {
      take_handle(folder, *h, /*drop_copy=*/folder != frn, out);
    } else {
      without_handle_.insert(folder);
    }
    // Everything below it, parents before their entries.
    ScanList walked = files.walk(folder_path);
    std::unordered_map<Frn, std::vector<std::pair<const ScanSegment*, const ScanListEntry*>>> below;
    for (const ScanSegment& segment : walked.segments()) {
      for (const ScanListEntry& e : segment.entries) below[e.parent_frn].emplace_back(&segment, &e);
    }
    std::unordered_map<Frn, std::pair<Frn, std::string>> placed{{ROOT_FRN, {folder, folder_path}}};
    std::deque<Frn> queue{ROOT_FRN};
    while (!queue.empty()) {
      const Frn walked_parent = queue.front();
      queue.pop_front();
      auto entries = below.find(walked_parent);
      if (entries == below.end()) continue;
      const auto [into, into_path] = placed.at(walked_parent);
      if (!nodes_.contains(into)) continue;  // removed as a copy meanwhile
      for (const auto& [segment, e] : entries->second) {
        const Frn own = next_frn_++;
        std::string entry_name(segment->name(*e));
        if (child(into, entry_name)) continue;  // met twice: the first one stays
        JournalUpsert u;
        u.frn = own;
        u.parent = into;
        u.name = entry_name;
        u.is_dir = e->is_dir != 0;
        u.size = e->size;
        u.alloc_size = e->alloc_size;
        u.mtime_ms = time_of(e->mtime_ms);
        u.inode = e->is_dir ? 0 : e->inode;
        put(own, Node{into, entry_name, e->is_dir != 0, e->size, e->mtime_ms, e->is_dir ? 0 : e->inode});
        if (e->is_link) links_.insert(own);
        if (e->is_dir) folders_changed_ = true;
        if (u.inode != 0) {
          link(own, u.inode);
          DirEntryView as_seen;
          as_seen.size = e->size;
          as_seen.mtime_ms = e->mtime_ms;
          as_seen.inode = e->inode;
          as_seen.links = 2;
          find_other_names(own, as_seen, files, out);
        }
        out.emplace_back(std::move(u));
        if (!e->is_dir || e->is_link) continue;
        const std::string own_path = into_path + "/" + entry_name;
        // The handle is read after the walk: the folder there now may be
        // another one than the walk listed (that one deleted or moved away,
        // another made in its place), and its handle would then stand for
        // entries it does not hold. Its time, read after the handle, tells:
        // a folder that changed since the walk is read again on its own.
        const std::optional<std::string> h = files.handle_of(own_path);
        const std::optional<DirEntryView> now = h ? files.stat_entry(into_path, entry_name) : std::nullopt;
        if (h && (!now || !now->is_dir || now->mtime_ms != e->mtime_ms)) {
          touched_.insert(own);
          to_walk.emplace_back(own, own_path);
          continue;
        }
        if (h) take_handle(own, *h, /*drop_copy=*/true, out);
        else without_handle_.insert(own);
        placed.emplace(e->frn, std::pair<Frn, std::string>{own, own_path});
        queue.push_back(e->frn);
      }
    }
  }
}

void FeedTracker::reread_links(FeedFiles& files, std::vector<JournalChange>& out) {
  const std::vector<Frn> links(links_.begin(), links_.end());  // reading one may replace it
  for (Frn frn : links) {
    auto it = nodes_.find(frn);
    if (it == nodes_.end()) continue;
    const std::optional<DirEntryView> seen = files.stat_entry(where(it->second.parent, files), it->second.name);
    // Gone, or no link any more: its own events say so.
    if (!seen || !seen->is_reparse || seen->is_dir == it->second.is_dir) continue;
    const Frn parent = it->second.parent;
    const std::string name = it->second.name;
    on_place(parent, name, files, out);
  }
}

void FeedTracker::take_handle(Frn frn, const std::string& handle, bool drop_copy, std::vector<JournalChange>& out) {
  // A folder the mirror holds elsewhere moved here before the events that say
  // so are read; events of it read meanwhile must reach this copy, which the
  // walk found as it is now, and the rename read later finds nothing left to
  // move.
  if (std::optional<Frn> known = folder_of(handle);
      drop_copy && known && *known != frn && nodes_.contains(*known) && !lies_within(frn, *known)) {
    remove_subtree(*known, out);
  }
  folder_by_handle_[handle] = frn;
  handle_by_folder_[frn] = handle;
  without_handle_.erase(frn);
}

void FeedTracker::remove_subtree(Frn frn, std::vector<JournalChange>& out) {
  // Depth first, each entry after everything below it.
  std::vector<std::pair<Frn, bool>> stack{{frn, false}};
  while (!stack.empty()) {
    auto [at, expanded] = stack.back();
    if (!expanded) {
      stack.back().second = true;
      if (auto folder = children_.find(at); folder != children_.end()) {
        for (const auto& [name, below] : folder->second) stack.emplace_back(below, false);
      }
      continue;
    }
    stack.pop_back();
    if (!nodes_.contains(at)) continue;
    if (auto h = handle_by_folder_.find(at); h != handle_by_folder_.end()) {
      auto named = folder_by_handle_.find(h->second);
      if (named != folder_by_handle_.end() && named->second == at) folder_by_handle_.erase(named);
      handle_by_folder_.erase(h);
    }
    if (nodes_.at(at).is_dir) folders_changed_ = true;
    links_.erase(at);
    unlink(at);
    take(at);
    touched_.erase(at);
    unplaced_.erase(at);
    without_handle_.erase(at);
    out.emplace_back(JournalDelete{at});
  }
}

std::optional<std::vector<std::string>> SystemFeedFiles::names_in(std::string_view path) {
  std::vector<std::string> names;
  const uint32_t error = platform_.files().folders().list(
      std::string(path), /*follow_link=*/path == root_, [&](const DirEntryView& e) { names.push_back(from_system_bytes(e.name)); });
  if (error != 0) return std::nullopt;
  return names;
}

ScanList SystemFeedFiles::walk(std::string_view path) {
  ScanProgress progress;
  // A folder with no folders in it (two names: its own and its entry in its
  // parent, where the file system counts them so) is one listing: one worker.
  // A burst makes thousands of them, and starting a walk's full set of
  // workers for each costs more than the listing (and slows the writer).
  const std::optional<DirEntryView> own = access_.stat_entry(path, ".");
  const unsigned workers = own && own->is_dir && own->links == 2 ? 1 : 0;
  Result<ScanList> walked = walk_tree(path, progress, platform_, DEFAULT_IDLE_WAIT, WalkPriority::background, workers);
  return walked ? std::move(*walked) : ScanList{};
}

}  // namespace vorlisk
