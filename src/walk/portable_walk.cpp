#include "walk/portable_walk.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/file_attributes.h"
#include "platform/os_error.h"
#include "platform/platform_info.h"
#include "platform/thread_priority.h"
#include "text/text.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

constexpr unsigned MAX_PORTABLE_WORKERS = 16;
constexpr unsigned FALLBACK_PORTABLE_WORKERS = 4;

// The entry's last write (0 before 1970), or nothing when it cannot be read.
std::optional<int64_t> mtime_ms_of(const fs::directory_entry& entry) {
  std::error_code ec;
  fs::file_time_type t = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  auto since_epoch = std::chrono::file_clock::to_sys(t).time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

unsigned portable_worker_count(unsigned logical_processors) {
  if (logical_processors == 0) return FALLBACK_PORTABLE_WORKERS;
  return std::min(logical_processors, MAX_PORTABLE_WORKERS);
}

void portable_walk_worker(WalkState& state, std::atomic<uint64_t>& counter) {
  enter_background_mode();
  std::vector<std::pair<Frn, ScanRecord>> records;
  std::vector<WalkItem> folders;
  for (;;) {
    std::optional<WalkItem> item = state.next();
    if (!item) return;
    std::error_code ec;
    fs::directory_iterator it(item->path, ec);
    if (ec) {
      state.denied.fetch_add(1, std::memory_order_relaxed);
      state.finish_one();
      continue;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      // The entry's own type: a link is never followed, neither for its type
      // nor for its size or time. An entry whose type, size or time cannot be
      // read is passed over and the listing goes on.
      std::error_code type_ec;
      fs::file_status own = entry.symlink_status(type_ec);
      if (type_ec) continue;
      const bool is_link = fs::is_symlink(own);
      const bool is_dir = !is_link && fs::is_directory(own);
      ScanRecord rec;
      rec.parent_frn = item->frn;
      rec.name = from_system_bytes(entry.path().filename().native());
      rec.is_dir = is_dir;
      if (is_link) {
        // The listing's size and time of the link itself.
        Result<OwnSizeAndTime> link = read_own_size_and_time(from_system_bytes(entry.path().native()));
        if (!link) continue;
        rec.size = link->size;
        rec.mtime_ms = link->mtime_ms < 0 ? 0 : link->mtime_ms;
      } else {
        if (!is_dir && fs::is_regular_file(own)) {
          std::error_code size_ec;
          uintmax_t size = entry.file_size(size_ec);
          if (size_ec) continue;
          rec.size = size;
        }
        std::optional<int64_t> mtime = mtime_ms_of(entry);
        if (!mtime) continue;
        rec.mtime_ms = *mtime;
      }
      rec.alloc_size = rec.size;
      Frn frn = state.next_frn.fetch_add(1, std::memory_order_relaxed);
      records.emplace_back(frn, std::move(rec));
      if (is_dir) folders.push_back(WalkItem{frn, entry.path().native()});
    }
    state.push_all(folders);
    if (!records.empty()) {
      std::lock_guard lock(state.found_lock);
      for (const auto& [frn, rec] : records) state.found.add(frn, rec);
      counter.store(state.found.size(), std::memory_order_relaxed);
      records.clear();
    }
    state.finish_one();
  }
}

Result<VolumeIndex> portable_walk_index(std::string_view root, std::atomic<uint64_t>& counter,
                                        LineSink& lines) {
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  // The iterator works on the system's bytes: the root is turned into them
  // once, and every name found back into its text form.
  const std::string root_bytes = to_system_bytes(root);
  fs::file_status status = fs::symlink_status(fs::path(root_bytes), ec);
  if (ec || status.type() == fs::file_type::not_found) {
    int code = ec ? ec.value() : static_cast<int>(std::errc::no_such_file_or_directory);
    return make_error(fmt::format("cannot access {} ({})", root, os_error_text(code)));
  }
  if (status.type() != fs::file_type::directory) return make_error(fmt::format("{} is not a directory", root));

  WalkState state{root_bytes};
  unsigned count = portable_worker_count(logical_processor_count());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&] { portable_walk_worker(state, counter); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (workers.empty()) {
    portable_walk_worker(state, counter);
    leave_background_mode();
  }
  for (std::thread& t : workers) t.join();

  uint64_t denied = state.denied.load();
  if (denied > 0) lines.line(fmt::format("[{}] walk: {} director(ies) skipped (access denied)\n", root, denied));
  if (state.found.empty()) return make_error(fmt::format("walk of {} found nothing (empty or access denied)", root));
  return try_build_volume_index(std::string(root), std::move(state.found), start, METHOD_WALK);
}

}  // namespace vorlisk
