// Each worker pops one folder, appends its entries to the worker's own flat
// list (index/scan_list.h: no lock, no allocation per entry) and its subfolders
// to a local list that joins the queue under one lock acquisition, so lock
// traffic is per folder. A worker hands its whole list to the state once, when
// it ends. How an idle worker waits for more folders is the walk state's
// (walk_state.h).
//
// Descriptors: the lister owns a folder's descriptor while it lists it. When the
// folder has subfolders, the lister hands the open descriptor over and the
// worker shares it among the subfolders' queue items; each of them drops its
// share once it has been opened relative to it, and the last share closes it.
// Without a kept parent (over the budget, or a lister that keeps nothing) a
// folder is opened by its full path.
#include "walk/folder_walk.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/path_style.h"
#include "platform/file_access.h"
#include "platform/os_error.h"
#include "platform/process_control.h"
#include "text/text.h"
#include "text/count_text.h"

namespace vorlisk {

std::string walk_root_path(std::string_view root) {
  if (PathStyle::of_root(root).is_posix()) return std::string(root);
  std::string out;
  if (root.size() >= 2 && root[0] == '\\' && root[1] == '\\') {
    out = "\\\\?\\UNC\\";
    out.append(root.substr(2));
  } else {
    out = "\\\\?\\";
    out.append(root);
  }
  if (out.back() == ':') out.push_back('\\');
  return out;
}

unsigned walk_worker_count(std::string_view root) {
  return root.size() >= 2 && root[0] == '\\' && root[1] == '\\' ? NETWORK_WALK_WORKERS : WALK_WORKERS;
}

ScanListEntry walk_entry_fields(const DirEntryView& e) {
  ScanListEntry fields;
  fields.is_dir = e.is_dir ? 1 : 0;
  fields.is_link = e.is_reparse ? 1 : 0;
  fields.size = e.is_dir ? 0 : e.size;
  // A folder's own blocks count as du counts them; a mount point's are those of
  // another file system's root, which the location does not hold.
  fields.alloc_size = e.is_dir && e.mount_point ? 0 : e.alloc_size;
  fields.mtime_ms = e.mtime_ms;
  // The names of one file share its number; the build counts one of them.
  fields.inode = !e.is_dir && e.links > 1 ? e.inode : 0;
  return fields;
}

bool walk_enters(const DirEntryView& e) {
  // A mount point is a folder of its own with no contents: the location
  // stays on the file system of its root.
  return e.is_dir && !e.is_reparse && !e.mount_point;
}

void walk_worker(WalkState& state, std::atomic<uint64_t>& entries, const Platform& platform,
                 char separator) {
  if (state.priority == WalkPriority::background) platform.processes().enter_background_mode();
  DirLister& lister = platform.files().folders();
  ScanList found;  // this worker's entries, handed to the state when it ends
  std::vector<WalkItem> folders;
  std::vector<Frn> unreadable;  // folders of this worker that could not be listed
  for (;;) {
    std::optional<WalkItem> item = state.next();
    if (!item) break;
    const Frn parent = item->frn;
    std::string& base = item->path;
    bool must_keep = false;  // a subfolder's full path is too long to open by path
    size_t listed = 0;
    auto sink = [&](const DirEntryView& e) {
      ScanListEntry fields = walk_entry_fields(e);
      fields.frn = state.next_frn.fetch_add(1, std::memory_order_relaxed);
      fields.parent_frn = parent;
      if (!found.add_with(fields, [&](std::string& names) { append_from_system_bytes(names, e.name); })) return;
      ++listed;
      if (walk_enters(e)) {
        // Paths stay in the text form of their names, as every path handed
        // to the platform layer does; the lister maps them back to bytes.
        std::string child;
        child.reserve(base.size() + 1 + e.name.size());
        child.append(base);
        if (child.empty() || child.back() != separator) child.push_back(separator);
        const size_t name_start = child.size();
        append_from_system_bytes(child, e.name);
        const size_t name_length = child.size() - name_start;
        if (child.size() >= OPEN_BY_PATH_MAX) must_keep = true;
        folders.push_back(WalkItem{fields.frn, std::move(child), nullptr, name_length});
      }
    };
    const FolderPlace place{base, item->parent.get(),
                            std::string_view(base).substr(base.size() - std::min(item->name_length, base.size()))};
    std::unique_ptr<OpenFolder> kept;
    uint32_t error = lister.list_at(place, /*follow_link=*/parent == ROOT_FRN, sink, &kept);
    // This folder is open (or failed): its parent is not needed for it any more.
    item->parent.reset();
    if (error == SYS_ERROR_ACCESS_DENIED) state.denied.fetch_add(1, std::memory_order_relaxed);
    // What a folder that could not be listed holds is unknown: its record says so.
    if (error != 0) unreadable.push_back(parent);
    bool keep = false;
    if (kept && !folders.empty()) {
      const unsigned before = state.kept_open.fetch_add(1, std::memory_order_relaxed);
      keep = must_keep || before < MAX_KEPT_OPEN;
      if (!keep) state.kept_open.fetch_sub(1, std::memory_order_relaxed);
    }
    if (keep) {
      std::shared_ptr<const OpenFolder> shared(kept.release(), [&state](const OpenFolder* open) {
        delete open;
        state.kept_open.fetch_sub(1, std::memory_order_relaxed);
      });
      for (WalkItem& f : folders) f.parent = shared;
    }
    kept.reset();
    state.push_all(folders);
    if (listed > 0) entries.fetch_add(listed, std::memory_order_relaxed);
    state.finish_one();
  }
  state.insert_all(std::move(found));
  state.add_unreadable(unreadable);
}

namespace {

// Lists everything below the folder that `state` starts with on the workers of
// a walk of `root` and waits for them.
void run_workers(WalkState& state, std::string_view root, ScanProgress& progress, const Platform& platform,
                 unsigned worker_count = 0) {
  const char separator = PathStyle::of_root(root).separator();
  const unsigned count = worker_count != 0 ? worker_count : walk_worker_count(root);
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&] { walk_worker(state, progress.entries, platform, separator); });
    } catch (const std::system_error&) {
      break;  // fewer workers walk the same tree, only slower
    }
  }
  if (workers.empty()) {
    walk_worker(state, progress.entries, platform, separator);
    if (state.priority == WalkPriority::background) platform.processes().leave_background_mode();
  }
  for (std::thread& t : workers) t.join();
}

}  // namespace

SubtreeWalk walk_subtree(std::string_view root, std::string folder, const Platform& platform) {
  ScanProgress progress;
  WalkState state(std::move(folder), DEFAULT_IDLE_WAIT);
  run_workers(state, root, progress, platform);
  SubtreeWalk out;
  out.unreadable = state.unreadable.contains(ROOT_FRN);
  out.found = state.take_found();
  return out;
}

Result<ScanList> walk_tree(std::string_view root, ScanProgress& progress, const Platform& platform, IdleWait idle,
                          WalkPriority priority, unsigned workers, std::string_view shown) {
  const std::string_view named = shown.empty() ? root : shown;
  DirLister& lister = platform.files().folders();
  LineSink& lines = platform.lines();
  std::string prefixed = walk_root_path(root);
  PathQuery q = lister.query_path(prefixed);
  if (q.error != 0) {
    // Where the lister gives the system's own code, the failure is in this
    // system's own words (a drive root on a system that has no drives too).
    // A drive root ("Y:") takes no second colon.
    if (q.os_error != 0) {
      return make_error(fmt::format("cannot access {}{} {}", named, named.ends_with(':') ? "" : ":", os_error_text(q.os_error)));
    }
    return make_error(fmt::format("cannot access {} (Win32 error {})", named, q.error));
  }
  if (!q.is_dir) return make_error(fmt::format("{} is not a directory", named));

  WalkState state(std::move(prefixed), idle, priority);
  run_workers(state, root, progress, platform, workers);

  uint64_t denied = state.denied.load();
  if (denied > 0) {
    lines.line(fmt::format("[{}] walk: {} skipped (access denied)\n", named, counted(denied, "directory", "directories")));
  }
  if (state.found.empty()) {
    return make_error(fmt::format("walk of {} found nothing (empty or access denied)", named));
  }
  ScanList found = state.take_found();
  found.root_alloc_size = q.alloc_size;
  return found;
}

}  // namespace vorlisk
