// Index cache files: the replacing save, the background save after a scan,
// deletion, loading every file back and has_caches.
#include "app/cache_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/path_style.h"
#include "app/runtime.h"
#include "platform/replace_guard.h"
#include "platform/durable_file.h"
#include "platform/os_error.h"
#include "platform/user_environment.h"
#include "text/hash.h"
#include "text/text.h"

namespace vorlisk {
namespace fs = std::filesystem;

namespace {

// The temporary file of a save: the cache file's name with "tmp" for "idx".
std::string temp_path_of(const std::string& cache_path) {
  return cache_path.substr(0, cache_path.size() - 3) + "tmp";
}

// A cache file's modification time carries when its index was read from the
// disk (a save sets it), so that a restored index knows its age.
void stamp_read_time(const std::string& path, int64_t read_at_ms) {
  if (read_at_ms <= 0) return;
  const auto at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(read_at_ms));
  std::error_code ignored;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(at), ignored);
}

int64_t read_time_of(const std::string& path) {
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(written));
  return std::max<int64_t>(0, at.time_since_epoch().count());
}

void refuse_file(const std::string& path, LineSink& lines) {
  lines.line(fmt::format("index cache from an older Vorlisk version — will rescan: {}", path));
  std::error_code ignored;
  if (check_replaceable(path)) fs::remove(path, ignored);
}

// What stands at `path` when it is no file (followed as the read follows it),
// or empty.
std::string kind_of_non_file(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return "";
  switch (st.type()) {
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::directory: return "a folder";
    default: return "";
  }
}

// A cache file that could not be read is left where it is (only regular files
// are ever removed); the line says what it is, as it stays until someone acts.
void refuse_unreadable(const std::string& path, const std::string& error, LineSink& lines) {
  if (std::string kind = kind_of_non_file(path); !kind.empty()) {
    lines.line(fmt::format("index cache {} is {}, not a file: it is not read and stays (remove it); the drive will be "
                           "scanned",
                           path, kind));
    return;
  }
  lines.line(fmt::format("index cache {} cannot be read ({}); the drive will be scanned", path, error));
  std::error_code ignored;
  if (check_replaceable(path)) fs::remove(path, ignored);
}

}  // namespace

std::optional<std::string> index_cache_dir(const std::optional<std::string>& data_dir) {
  if (!data_dir) return std::nullopt;
  return PathStyle::of_root(*data_dir).joined(*data_dir, "indexes");
}

std::optional<std::string> index_cache_path(const std::optional<std::string>& data_dir, std::string_view root) {
  std::optional<std::string> dir = index_cache_dir(data_dir);
  if (!dir) return std::nullopt;
  return PathStyle::of_root(*dir).joined(*dir, index_cache_file_name(root));
}

Status save_index_cache(const std::optional<std::string>& data_dir, const VolumeIndex& index) {
  std::optional<std::string> dir = index_cache_dir(data_dir);
  if (!dir) return make_error("no app-data directory");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return make_error(os_error_text(ec.value()));
  std::optional<std::string> path = index_cache_path(data_dir, index.root);
  if (!path) return make_error("no app-data directory");
  std::string bytes = encode_index_cache(index);
  Status written = write_file_replacing(temp_path_of(*path), *path, bytes);
  if (written) stamp_read_time(*path, index.read_at_ms);
  return written;
}

void delete_index_cache(const std::optional<std::string>& data_dir, std::string_view root) {
  std::optional<std::string> path = index_cache_path(data_dir, root);
  if (!path) return;
  std::error_code ignored;
  if (check_replaceable(*path)) fs::remove(*path, ignored);
}

bool has_cache_extension(std::string_view name) {
  if (name == "..") return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // A name whose only dot leads it (".idx") has no extension.
  if (dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext == "idx";
}

namespace {

// Calls fn(path) for every cache file of the folder, in listing order; entries
// that cannot be read are skipped.
template <class Fn>
void for_each_cache_file(const std::string& dir, Fn&& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!has_cache_extension(name)) continue;
    if (!fn(it->path().string())) return;
  }
}

// Removes the temporary files of saves that a crash cut short. A save of this or
// another process may be writing one right now, so only those left alone for a
// minute count as stale.
void remove_stale_temp_files(const std::string& dir) {
  const auto stale_before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code ignored;
    if (it->path().extension() != ".tmp" || !it->is_regular_file(ignored)) continue;
    fs::file_time_type written = it->last_write_time(ignored);
    if (!ignored && written < stale_before) fs::remove(it->path(), ignored);
  }
}

}  // namespace

std::vector<VolumeIndex> load_index_caches(const std::optional<std::string>& data_dir, LineSink& lines,
                                           const ExcludeReader& excludes) {
  std::vector<VolumeIndex> out;
  std::optional<std::string> dir = index_cache_dir(data_dir);
  if (!dir) return out;
  remove_stale_temp_files(*dir);
  for_each_cache_file(*dir, [&](const std::string& path) {
    Result<AlignedBytes> bytes = read_whole_file_aligned(path, MAX_INDEX_CACHE_FILE_BYTES);
    if (!bytes.ok()) {
      refuse_unreadable(path, bytes.error(), lines);
      return true;
    }
    Result<VolumeIndex> index = load_cached_index(std::move(bytes).value(), excludes);
    if (!index.ok()) {
      refuse_file(path, lines);
      return true;
    }
    out.push_back(std::move(index).value());
    out.back().read_at_ms = read_time_of(path);
    return true;
  });
  return out;
}

bool has_caches(const std::optional<std::string>& data_dir) {
  std::optional<std::string> dir = index_cache_dir(data_dir);
  if (!dir) return false;
  bool found = false;
  for_each_cache_file(*dir, [&](const std::string&) {
    found = true;
    return false;
  });
  return found;
}

std::string cmd_has_caches(const std::optional<std::string>& data_dir) {
  return has_caches(data_dir) ? "true" : "false";
}

void save_volume_cache(const AppHandle& app, VolumeId vol) {
  auto volumes = app.state().volumes.lock();
  auto it = volumes->find(vol);
  if (it == volumes->end()) return;
  Status saved = save_index_cache(app.platform().environment().app_cache_dir(), it->second);
  if (saved.ok()) {
    app.lines().line(fmt::format("[{}] index cached to disk", it->second.root));
  } else {
    app.lines().line(fmt::format("[{}] cache save failed: {}", it->second.root, saved.error()));
  }
}

Status spawn_cache_save(const AppHandle& app, VolumeId vol) {
  return app.spawn_background([vol](AppHandle own) { save_volume_cache(own, vol); });
}

}  // namespace vorlisk
