// Index cache files on disk: one file per indexed location under the data
// folder's "indexes" (the format: index/cache_format.h), saved after a scan,
// deleted with its location and loaded back at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_sink.h"
#include "common/result.h"
#include "index/cache_format.h"
#include "index/volume_index.h"
#include "index/volume_map.h"

namespace vorlisk {

class AppHandle;
class Clock;
class FileAccess;

// The largest cache file that is read back: far beyond the index of any volume,
// so only a file that is no cache (or grows without end) is refused for its size.
inline constexpr uint64_t MAX_INDEX_CACHE_FILE_BYTES = uint64_t{16} << 30;

// Every function below takes the files it reaches them through (the platform's
// files()) and the application's cache folder (`data_dir`, none when there is
// none: the environment's app_cache_dir).

// The cache folder's "indexes", or none when there is no cache folder.
std::optional<std::string> index_cache_dir(const std::optional<std::string>& data_dir);
// The cache file of a root, or none exactly when there is no cache folder.
std::optional<std::string> index_cache_path(const std::optional<std::string>& data_dir, std::string_view root);

// Writes the index's cache file (temporary file, then rename). Takes no lock:
// callers inside the application hold the volumes lock. Errors: "no app-data
// directory", or the file system's error text; a failed save leaves the previous
// cache file as it was. The file's modification time becomes the index's
// read_at_ms (when known), which a restore takes back.
Status save_index_cache(const FileAccess& files, const std::optional<std::string>& data_dir, const VolumeIndex& index);

// Removes a root's cache file; reports nothing.
void delete_index_cache(const FileAccess& files, const std::optional<std::string>& data_dir, std::string_view root);

// Every acceptable cache file of the cache folder, rebuilt (marked from the list
// that `excludes` reads) and marked restored, in the folder's listing order. A
// restored index's read_at_ms is its file's modification time. A
// refused file is reported to `lines` ("index cache from an older Vorlisk
// version — will rescan: {path}") and removed; so is a file that is no regular
// file (a FIFO, a link to a device). Temporary files of saves that have not been
// written to for a minute (by `clock`'s wall time) are removed first.
std::vector<VolumeIndex> load_index_caches(const FileAccess& files, const Clock& clock,
                                           const std::optional<std::string>& data_dir,
                                           LineSink& lines = *stderr_line_sink(), const ExcludeReader& excludes = {});

// Whether the cache folder holds at least one file with the extension "idx".
bool has_caches(const FileAccess& files, const std::optional<std::string>& data_dir);
// The extension rule shared by loading and has_caches: the file name's text after
// its last dot is exactly "idx" (a name whose only dot is the first character, and
// "..", have none).
bool has_cache_extension(std::string_view file_name);

// Starts the save thread of one location (into the data folder of the
// application's platform) and returns at once. The thread takes
// the volumes lock, saves the location if it is still registered (holding the lock
// for the whole save) and writes "[{root}] index cached to disk" or
// "[{root}] cache save failed: {error}" to the application's lines.
// The refusal's text when no thread can be started.
[[nodiscard]] Status spawn_cache_save(const AppHandle& app, VolumeId vol);
void save_volume_cache(const AppHandle& app, VolumeId vol);

// The command `has_caches`: JSON true or false.
std::string cmd_has_caches(const FileAccess& files, const std::optional<std::string>& data_dir);

}  // namespace vorlisk
