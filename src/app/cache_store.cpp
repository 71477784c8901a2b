// Index cache files: the replacing save, the background save after a scan,
// deletion, loading every file back and has_caches.
#include "app/cache_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/path_style.h"
#include "app/runtime.h"
#include "platform/clock.h"
#include "platform/file_access.h"
#include "platform/user_environment.h"
#include "text/hash.h"
#include "text/text.h"

namespace vorlisk {

namespace {

// The temporary file of a save: the cache file's name with "tmp" for "idx".
std::string temp_path_of(const std::string& cache_path) {
  return cache_path.substr(0, cache_path.size() - 3) + "tmp";
}

// A cache file's modification time carries when its index was read from the
// disk (a save sets it), so that a restored index knows its age.
void stamp_read_time(const FileAccess& files, const std::string& path, int64_t read_at_ms) {
  if (read_at_ms <= 0) return;
  (void)files.set_last_write_ms(path, read_at_ms);
}

int64_t read_time_of(const FileAccess& files, const std::string& path) {
  Result<int64_t> written = files.last_write_ms(path);
  return written ? std::max<int64_t>(0, *written) : 0;
}

// Removes a cache file of the program's own; anything else at its path stays.
void remove_cache_file(const FileAccess& files, const std::string& path) {
  if (files.check_replaceable(path, ExpectedFile::regular)) (void)files.remove_path(path);
}

void refuse_file(const FileAccess& files, const std::string& path, LineSink& lines) {
  lines.line(fmt::format("index cache from an older Vorlisk version — will rescan: {}", path));
  remove_cache_file(files, path);
}

// What stands at `path` when it is no file (followed as the read follows it),
// or empty.
std::string kind_of_non_file(const FileAccess& files, const std::string& path) {
  switch (files.path_kind(path, true)) {
    case PathKind::fifo: return "a FIFO";
    case PathKind::device: return "a device";
    case PathKind::socket: return "a socket";
    case PathKind::folder: return "a folder";
    default: return "";
  }
}

// A cache file that could not be read is left where it is (only regular files
// are ever removed); the line says what it is, as it stays until someone acts.
void refuse_unreadable(const FileAccess& files, const std::string& path, const std::string& error,
                       LineSink& lines) {
  if (std::string kind = kind_of_non_file(files, path); !kind.empty()) {
    lines.line(fmt::format("index cache {} is {}, not a file: it is not read and stays (remove it); the drive will be "
                           "scanned",
                           path, kind));
    return;
  }
  lines.line(fmt::format("index cache {} cannot be read ({}); the drive will be scanned", path, error));
  remove_cache_file(files, path);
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

Status save_index_cache(const FileAccess& files, const std::optional<std::string>& data_dir, const VolumeIndex& index) {
  std::optional<std::string> dir = index_cache_dir(data_dir);
  if (!dir) return make_error("no app-data directory");
  if (IoError failed; !files.create_folders(*dir, failed)) return make_error(failed.text);
  std::optional<std::string> path = index_cache_path(data_dir, index.root);
  if (!path) return make_error("no app-data directory");
  std::string bytes = encode_index_cache(index);
  Status written = files.write_file_replacing(temp_path_of(*path), *path, bytes, std::nullopt);
  if (written) stamp_read_time(files, *path, index.read_at_ms);
  return written;
}

void delete_index_cache(const FileAccess& files, const std::optional<std::string>& data_dir, std::string_view root) {
  std::optional<std::string> path = index_cache_path(data_dir, root);
  if (!path) return;
  remove_cache_file(files, *path);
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

// The names in the folder, in listing order (none when it cannot be listed).
std::vector<std::string> names_in(const FileAccess& files, const std::string& dir) {
  std::vector<std::string> names;
  (void)files.folders().list(dir, true, [&](const DirEntryView& entry) { names.emplace_back(entry.name); });
  return names;
}

std::string path_in(const std::string& dir, const std::string& name) {
  return PathStyle::of_root(dir).joined(dir, name);
}

// Calls fn(path) for every cache file of the folder, in listing order, until
// fn answers false.
template <class Fn>
void for_each_cache_file(const FileAccess& files, const std::string& dir, Fn&& fn) {
  for (const std::string& name : names_in(files, dir)) {
    if (!has_cache_extension(name)) continue;
    if (!fn(path_in(dir, name))) return;
  }
}

// Removes the temporary files of saves that a crash cut short. A save of this or
// another process may be writing one right now, so only those left alone for a
// minute count as stale.
void remove_stale_temp_files(const FileAccess& files, const Clock& clock, const std::string& dir) {
  const int64_t stale_before_ms = clock.wall_now_ms() - 60'000;
  for (const std::string& name : names_in(files, dir)) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot, std::string::npos, ".tmp") != 0) continue;
    const std::string path = path_in(dir, name);
    if (files.path_kind(path, true) != PathKind::regular) continue;
    Result<int64_t> written = files.last_write_ms(path);
    if (written && *written < stale_before_ms) (void)files.remove_path(path);
  }
}

}  // namespace

std::vector<VolumeIndex> load_index_caches(const FileAccess& files, const Clock& clock,
                                           const std::optional<std::string>& data_dir, LineSink& lines,
                                           const ExcludeReader& excludes) {
  std::vector<VolumeIndex> out;
  std::optional<std::string> dir = index_cache_dir(data_dir);
  if (!dir) return out;
  remove_stale_temp_files(files, clock, *dir);
  for_each_cache_file(files, *dir, [&](const std::string& path) {
    Result<AlignedBytes> bytes = files.read_whole_file_aligned(path, MAX_INDEX_CACHE_FILE_BYTES);
    if (!bytes.ok()) {
      refuse_unreadable(files, path, bytes.error(), lines);
      return true;
    }
    Result<VolumeIndex> index = load_cached_index(std::move(bytes).value(), excludes);
    if (!index.ok()) {
      refuse_file(files, path, lines);
      return true;
    }
    out.push_back(std::move(index).value());
    out.back().read_at_ms = read_time_of(files, path);
    return true;
  });
  return out;
}

bool has_caches(const FileAccess& files, const std::optional<std::string>& data_dir) {
  std::optional<std::string> dir = index_cache_dir(data_dir);
  if (!dir) return false;
  bool found = false;
  for_each_cache_file(files, *dir, [&](const std::string&) {
    found = true;
    return false;
  });
  return found;
}

std::string cmd_has_caches(const FileAccess& files, const std::optional<std::string>& data_dir) {
  return has_caches(files, data_dir) ? "true" : "false";
}

void save_volume_cache(const AppHandle& app, VolumeId vol) {
  auto volumes = app.state().volumes.lock();
  auto it = volumes->find(vol);
  if (it == volumes->end()) return;
  Status saved = save_index_cache(app.platform().files(), app.platform().environment().app_cache_dir(), it->second);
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
