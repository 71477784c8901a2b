// The portable walk's workers share the folder walk's state; each lists its
// folders through the platform's portable lister and turns the entries into
// records by the portable rules (portable_walk.h).
#include "walk/portable_walk.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/path_style.h"
#include "platform/file_access.h"
#include "platform/platform_info.h"
#include "platform/process_control.h"
#include "text/text.h"
#include "text/count_text.h"

namespace vorlisk {
namespace {

// Upper bound however many processors there are: 32 logical processors still give 16 workers,
// while 6 give 6.
constexpr unsigned MAX_PORTABLE_WORKERS = 16;
constexpr unsigned FALLBACK_PORTABLE_WORKERS = 4;

}  // namespace

unsigned portable_worker_count(unsigned logical_processors) {
  // A count of 0 has to be caught here, since the minimum below would pass it on and no thread
  // would be started.
  if (logical_processors == 0) return FALLBACK_PORTABLE_WORKERS;
  return std::min(logical_processors, MAX_PORTABLE_WORKERS);
}

// Gathers one folder's records without a lock, then stores them under a single lock before taking
// the next folder. Background mode is entered here but not left, so a caller that runs this on its
// own thread must leave it afterwards.
void portable_walk_worker(WalkState& state, std::atomic<uint64_t>& counter, const Platform& platform) {
  platform.processes().enter_background_mode();
  DirLister& lister = platform.files().portable_folders();
  // The system's paths are POSIX paths, whatever the root looks like.
  const PathStyle style = PathStyle::posix();
  std::vector<std::pair<Frn, ScanRecord>> records;
  std::vector<WalkItem> folders;
  for (;;) {
    std::optional<WalkItem> item = state.next();
    if (!item) return;
    auto sink = [&](const DirEntryView& entry) {
      // A link is never entered: a record of its own, never a folder.
      const bool is_dir = entry.is_dir && !entry.is_reparse;
      ScanRecord rec;
      rec.parent_frn = item->frn;
      rec.name = from_system_bytes(entry.name);
      rec.is_dir = is_dir;
      rec.size = is_dir ? 0 : entry.size;
      rec.alloc_size = rec.size;
      // Times before 1970 are stored as 0: -5000 becomes 0.
      rec.mtime_ms = std::max<int64_t>(entry.mtime_ms, 0);
      // Relaxed order is enough because the number only has to be unique; nothing else is
      // published through it.
      Frn frn = state.next_frn.fetch_add(1, std::memory_order_relaxed);
      // The queue item carries the number of the folder's own record, which its entries later take
      // as their parent.
      if (is_dir) folders.push_back(WalkItem{frn, style.joined(item->path, rec.name)});
      records.emplace_back(frn, std::move(rec));
    };
    // Every folder that cannot be opened counts, not only refusals.
    if (lister.list(item->path, /*follow_link=*/item->frn == ROOT_FRN, sink) != 0) {
      state.denied.fetch_add(1, std::memory_order_relaxed);
      // The root is left out here; when nothing at all was found, portable_walk_index answers with
      // an error instead.
      if (item->frn != ROOT_FRN) state.add_unreadable({item->frn});
    }
    state.push_all(folders);
    if (!records.empty()) {
      std::lock_guard lock(state.found_lock);
      for (const auto& [frn, rec] : records) state.found.add(frn, rec);
      // Stores the running total while the lock is still held, so a slower worker cannot overwrite
      // a newer count with an older one.
      counter.store(state.found.size(), std::memory_order_relaxed);
      records.clear();
    }
    // Comes after the subfolders are queued and the records stored, so the folder does not count
    // as done while its work is still being handed over.
    state.finish_one();
  }
}

Result<VolumeIndex> portable_walk_index(std::string_view root, std::atomic<uint64_t>& counter,
                                        const Platform& platform, const Clock& clock) {
  const Stopwatch start(clock);
  Result<bool> is_folder = platform.files().portable_folders().is_own_folder(std::string(root));
  if (!is_folder) return make_error(fmt::format("cannot access {} ({})", root, is_folder.error()));
  if (!*is_folder) return make_error(fmt::format("{} is not a directory", root));

  WalkState state{std::string(root)};
  unsigned count = portable_worker_count(logical_processor_count());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&] { portable_walk_worker(state, counter, platform); });
    } catch (const std::system_error&) {
      // The threads already started share the whole queue; with none, the calling thread does the
      // walk below.
      break;
    }
  }
  if (workers.empty()) {
    portable_walk_worker(state, counter, platform);
    platform.processes().leave_background_mode();
  }
  // After the joins no worker touches the state, so the results are read below without the lock.
  for (std::thread& t : workers) t.join();

  uint64_t denied = state.denied.load();
  if (denied > 0) {
    platform.lines().line(fmt::format("[{}] walk: {} skipped (access denied)\n", root, counted(denied, "directory", "directories")));
  }
  if (state.found.empty()) return make_error(fmt::format("walk of {} found nothing (empty or access denied)", root));
  return try_build_volume_index(std::string(root), state.take_found(), start, METHOD_WALK);
}

}  // namespace vorlisk
