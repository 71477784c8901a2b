// The program's folders from the XDG base-directory variables, and the one-time
// move of an earlier version's files.
#include "platform/app_paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/path_style.h"
#include "platform/os_error.h"
#include "text/text.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// The text of the variable, or none when it is unset, empty or relative: an empty value has its
// terminating NUL where the '/' is looked for. The value is copied, so nothing holds on to the
// pointer that getenv gave.
std::optional<std::string> env_folder(const char* name) {
  const char* value = std::getenv(name);
  // The base-directory rules ignore a relative value.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// $variable, else HOME joined with `fallback` (one or two components).
std::optional<std::string> base_folder(const char* variable, std::initializer_list<const char*> fallback) {
  if (std::optional<std::string> base = env_folder(variable)) return base;
  // HOME passes the same test, so an empty or relative HOME gives no folder instead of one that
  // depends on the working folder.
  std::optional<std::string> home = env_folder("HOME");
  if (!home) return std::nullopt;
  std::string folder = *home;
  for (const char* part : fallback) folder = PathStyle::posix().joined(folder, part);
  return folder;
}

// With XDG_STATE_HOME unset and HOME=/home/u, the parts ".local" and "state" give
// /home/u/.local/state/vorlisk; with XDG_STATE_HOME=/x the fallback is not used and the result is
// /x/vorlisk.
std::optional<std::string> program_folder(const char* variable, std::initializer_list<const char*> fallback) {
  std::optional<std::string> base = base_folder(variable, fallback);
  if (!base) return std::nullopt;
  return PathStyle::posix().joined(*base, "vorlisk");
}

// Moves the regular file `from` to `to` unless `to` exists; a line saying what
// happened, none when there is no old file.
std::optional<std::string> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The status of the entry itself, not of a link's target: a symbolic link under the old name is
  // reported as not a regular file and stays where it is.
  const fs::file_status old_status = fs::symlink_status(from, ec);
  if (ec || !fs::exists(old_status)) return std::nullopt;
  const std::string shown = from_system_bytes(from.string());
  if (!fs::is_regular_file(old_status)) return "moving " + shown + ": left in place (not a regular file)";
  // This test is what keeps a newer file, since a POSIX rename replaces an existing target without
  // asking. A dangling link at the new place counts as existing too.
  if (fs::exists(fs::symlink_status(to, ec)))
    return "moving " + shown + ": left in place (" + from_system_bytes(to.string()) + " already exists)";
  fs::create_directories(to.parent_path(), ec);
  if (ec) return "moving " + shown + " failed: " + os_error_text(ec.value());
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    // Another file system: a copy that keeps the old file until it is whole.
    ec.clear();
    // The copy is written beside its final place, hence on the same file system, so the rename
    // after it works and the final name does not show a half-written file.
    const fs::path part = to.string() + ".part";
    // A ".part" left by an interrupted attempt is overwritten instead of making the copy fail.
    fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(part, to, ec);
    if (ec) {
      fs::remove(part);
      return "moving " + shown + " failed: " + os_error_text(ec.value());
    }
    fs::remove(from, ec);
  }
  if (ec) return "moving " + shown + " failed: " + os_error_text(ec.value());
  return "moved " + shown + " to " + from_system_bytes(to.string());
}

}  // namespace

std::optional<std::string> app_config_dir() { return program_folder("XDG_CONFIG_HOME", {".config"}); }
std::optional<std::string> app_cache_dir() { return program_folder("XDG_CACHE_HOME", {".cache"}); }
std::optional<std::string> app_state_dir() { return program_folder("XDG_STATE_HOME", {".local", "state"}); }

std::optional<std::string> webview_data_dir() {
  std::optional<std::string> data = program_folder("XDG_DATA_HOME", {".local", "share"});
  if (!data) return std::nullopt;
  return PathStyle::posix().joined(*data, "webview");
}

// Built on base_folder, not program_folder, because the old layout has no "vorlisk" component.
std::optional<std::string> old_app_data_dir() {
  std::optional<std::string> base = base_folder("XDG_DATA_HOME", {".local", "share"});
  if (!base) return std::nullopt;
  const PathStyle style = PathStyle::posix();
  return style.joined(style.joined(*base, "Belvane"), "Vorlisk");
}

// A target that is none skips its moves and leaves those old files alone. Once everything has
// moved, a later call finds no old folder and answers no lines; after a partial move it tries
// again whatever is still there.
std::vector<std::string> move_old_app_data(const std::optional<std::string>& old_dir,
                                           const std::optional<std::string>& config_dir,
                                           const std::optional<std::string>& cache_dir,
                                           const std::optional<std::string>& state_dir,
                                           const std::optional<std::string>& webview_dir) {
  std::vector<std::string> lines;
  if (!old_dir) return lines;
  std::error_code ec;
  const fs::path old = to_system_bytes(*old_dir);
  if (!fs::is_directory(fs::symlink_status(old, ec))) return lines;
  // The same relative name is joined to both sides, so "indexes/x" keeps its subfolder, which
  // move_file creates when needed.
  auto move = [&](const std::optional<std::string>& dir, const fs::path& name) {
    if (!dir) return;
    if (auto line = move_file(old / name, fs::path(to_system_bytes(*dir)) / name)) lines.push_back(std::move(*line));
  };
  move(config_dir, "settings.json");
  move(config_dir, ".autostart-init-v2");
  move(state_dir, "updater.log");
  move(state_dir, "updater.log.1");
  const fs::path old_indexes = old / "indexes";
  if (cache_dir && fs::is_directory(fs::symlink_status(old_indexes, ec))) {
    // The names are gathered before any file moves, because it is unspecified whether an open
    // directory iterator notices entries removed meanwhile.
    std::vector<fs::path> names;
    for (fs::directory_iterator it(old_indexes, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename());
    for (const fs::path& name : names) move(cache_dir, fs::path("indexes") / name);
    fs::remove(old_indexes, ec);  // only when emptied
  }
  const fs::path old_webview = old / "webview";
  if (webview_dir && fs::is_directory(fs::symlink_status(old_webview, ec))) {
    const fs::path to = to_system_bytes(*webview_dir);
    const std::string shown = from_system_bytes(old_webview.string());
    // Needed even for an empty folder at the new place, which a POSIX rename of a directory would
    // replace.
    if (fs::exists(fs::symlink_status(to, ec))) {
      lines.push_back("moving " + shown + ": left in place (" + *webview_dir + " already exists)");
    } else {
      fs::create_directories(to.parent_path(), ec);
      // There is no copy between file systems here, unlike in move_file: the rename fails, the
      // folder stays whole and the line gives the reason.
      fs::rename(old_webview, to, ec);
      lines.push_back(ec ? "moving " + shown + ": left in place (" + os_error_text(ec.value()) + ")"
                         : "moved " + shown + " to " + *webview_dir);
    }
  }
  // Removes a folder only when it is empty, so anything left in place keeps it. The inner folder
  // goes first, or its parent could not be empty.
  fs::remove(old, ec);
  fs::remove(old.parent_path(), ec);  // "Belvane", when nothing else is in it
  return lines;
}

}  // namespace vorlisk
