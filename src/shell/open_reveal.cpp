// Open and reveal. A double quote is refused in a Windows path only: there it
// would end Explorer's "/select," argument early and the rest of the path would
// reach Explorer as further arguments. A POSIX path reaches the file manager as
// a percent-encoded URI and the opener as one argument, so any byte passes.
#include "shell/open_reveal.h"

#include <optional>
#include <vector>

#include "common/path_check.h"
#include "common/path_style.h"
#include "platform/drive_paths.h"
#include "platform/platform_info.h"
#include "text/text.h"

namespace vorlisk {

namespace {

// A path that is not absolute would be taken from the working folder of the
// process (or, starting with "-", as an option of the opener).
Status check_absolute(const std::string& path, std::string_view failure) {
  if (is_absolute_path(path)) return {};
  return make_error(std::string(failure) + path + " is not an absolute path");
}

// The path the desktop's parts can reach: a file of a mounted drive below the
// drive's mount point (each name spelt as the file system there has it, a
// "\" inside a name included), in its text form; any other path as it stands.
std::string reachable_path(const std::string& path) {
  const std::optional<Result<std::string>> local = drive_local_path(path);
  return local && local->ok() ? from_system_bytes(**local) : path;
}

}  // namespace

Status open_path(const std::string& given, ProcessStarter& starter) {
  if (Status absolute = check_absolute(given, "could not open: "); !absolute) return absolute;
  const std::string path = reachable_path(given);
  Status started = starter.start(OPENER_PROGRAM, {to_system_bytes(path)});
  if (!started) return make_error("could not open: " + started.error());
  return {};
}

Status reveal_path(const std::string& given, ProcessStarter& starter, FileManagerBus& file_manager) {
  // The file manager by this system's name for it ("Files").
  const std::string failure = "could not open " + platform_info().file_manager + ": ";
  if (Status absolute = check_absolute(given, failure); !absolute) return absolute;
  const std::string path = reachable_path(given);
  if (!PathStyle::of_root(path).is_posix() && path.find('"') != std::string::npos)
    return make_error(failure + "the path holds a double quote, which can't be passed on — open its folder instead");
  if (!path.empty() && path.front() == '/' && file_manager.show_items({file_uri(path)})) return {};
  Status started = starter.start(OPENER_PROGRAM, {to_system_bytes(parent_folder(path))});
  if (!started) return make_error(failure + started.error());
  return {};
}

std::string parent_folder(std::string_view path) {
  const PathStyle style = PathStyle::of_root(path);
  size_t end = path.size();
  while (end > 1 && style.is_separator(path[end - 1])) --end;
  size_t cut = end;
  while (cut > 0 && !style.is_separator(path[cut - 1])) --cut;
  if (cut == 0) return std::string(path);
  // Keep the separator that ends a root ("/", "C:\"); drop any other.
  size_t keep = cut;
  while (keep > 1 && style.is_separator(path[keep - 1])) --keep;
  if (keep == 1 && style.is_separator(path[0])) return std::string(path.substr(0, 1));
  if (!style.is_posix() && keep >= 1 && path[keep - 1] == ':') return std::string(path.substr(0, keep + 1));
  return std::string(path.substr(0, keep));
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char c : to_system_bytes(absolute_path)) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 15]);
    }
  }
  return out;
}

std::string windows_quote_argument(std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quote) out.push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string windows_open_command_line(std::string_view explorer, std::string_view path) {
  std::string out = "\"";
  out += explorer;
  out += "\" ";
  out += windows_quote_argument(path);
  return out;
}

std::string windows_reveal_command_line(std::string_view explorer, std::string_view path) {
  std::string out = "\"";
  out += explorer;
  out += "\" /select,\"";
  out += path;
  out += '"';
  return out;
}

}  // namespace vorlisk
