// Each worker pops one folder, lists it into a local record list and a local
// subfolder list, then merges both with one lock acquisition each, so lock
// traffic is per folder. How an idle worker waits for more folders is the
// walk state's (walk_state.h).
#include "walk/folder_walk.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/path_style.h"
#include "platform/thread_priority.h"

namespace vorlisk {

void write_stderr_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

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

void walk_worker(WalkState& state, std::atomic<uint64_t>& entries, DirLister& lister,
                 char separator) {
  enter_background_mode();
  ScanMap records;  // this folder's entries, moved into `found` in one step
  std::vector<WalkItem> folders;
  for (;;) {
    std::optional<WalkItem> item = state.next();
    if (!item) return;
    const Frn parent = item->frn;
    std::string& base = item->path;
    uint32_t error = lister.list(base, /*follow_link=*/parent == ROOT_FRN, [&](const DirEntryView& e) {
      Frn frn = state.next_frn.fetch_add(1, std::memory_order_relaxed);
      ScanRecord rec;
      rec.parent_frn = parent;
      rec.name = name_to_utf8(e.name);
      rec.is_dir = e.is_dir;
      rec.size = e.is_dir ? 0 : e.size;
      // A folder walk reports the logical size as the allocated one too, as the
      // portable walk does, so folder totals agree whichever walk built them.
      rec.alloc_size = rec.size;
      rec.mtime_ms = e.mtime_ms;
      records.emplace(frn, std::move(rec));
      if (e.is_dir && !e.is_reparse) {
        std::string child;
        child.reserve(base.size() + 1 + e.name.size());
        child.append(base);
        if (child.empty() || child.back() != separator) child.push_back(separator);
        child.append(e.name);
        folders.push_back(WalkItem{frn, std::move(child)});
      }
    });
    if (error == SYS_ERROR_ACCESS_DENIED) state.denied.fetch_add(1, std::memory_order_relaxed);
    state.push_all(folders);
    if (!records.empty()) {
      entries.fetch_add(records.size(), std::memory_order_relaxed);
      state.insert_all(records);
    }
    state.finish_one();
  }
}

Result<ScanMap> walk_tree(std::string_view root, ScanProgress& progress, const WalkEnvironment& env) {
  DirLister& lister = env.lister ? *env.lister : system_dir_lister();
  const LineWriter& error_line = env.error_line ? env.error_line : LineWriter(write_stderr_line);
  std::string prefixed = walk_root_path(root);
  PathQuery q = lister.query_path(prefixed);
  if (q.error != 0) return make_error(fmt::format("cannot access {} (Win32 error {})", root, q.error));
  if (!q.is_dir) return make_error(fmt::format("{} is not a directory", root));

  const char separator = PathStyle::of_root(root).separator();
  WalkState state(std::move(prefixed), env.idle);
  unsigned count = walk_worker_count(root);
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&] { walk_worker(state, progress.entries, lister, separator); });
    } catch (const std::system_error&) {
      break;  // fewer workers walk the same tree, only slower
    }
  }
  if (workers.empty()) {
    walk_worker(state, progress.entries, lister, separator);
    leave_background_mode();
  }
  for (std::thread& t : workers) t.join();

  uint64_t denied = state.denied.load();
  if (denied > 0) {
    error_line(fmt::format("[{}] walk: {} director(ies) skipped (access denied)\n", root, denied));
  }
  if (state.found.empty()) {
    return make_error(fmt::format("walk of {} found nothing (empty or access denied)", root));
  }
  return std::move(state.found);
}

}  // namespace vorlisk
