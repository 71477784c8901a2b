// Mount matching is on whole path components ("/mnt/a" holds "/mnt/a/x", never
// "/mnt/ab"); sources are turned into network paths by their form, not by the
// file system type, since the type only says that the mount is remote.
#include "platform/mounts.h"

namespace vorlisk {
namespace {

// The root needs its own case: the component check below looks for a slash right after the mount
// point, and in "/mnt" the character after "/" is "m".
bool holds(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  if (path.size() < mount_point.size() || path.substr(0, mount_point.size()) != mount_point) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

void append_as_network(std::string& out, std::string_view posix_part) {
  for (char c : posix_part) out.push_back(c == '/' ? '\\' : c);
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  const auto octal = [](char c, char top) { return c >= '0' && c <= top; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits one byte: "\377" is 255, and "\040" gives
    // 0*64 + 4*8 + 0 = 32, a blank. A backslash without three such digits after it is kept as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1], '3') && octal(field[i + 2], '7') &&
        octal(field[i + 3], '7')) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string> parse_mount_points(std::string_view mountinfo) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the
  // mount point is the fifth field.
  std::vector<std::string> out;
  while (!mountinfo.empty()) {
    const size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    // The last line may lack a line end; removing more than the view holds would be undefined, so
    // the rest is dropped whole and the loop ends.
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // A line with too few fields runs empty here and is then passed over.
    for (int field = 0; field < 4; ++field) {
      const size_t blank = line.find(' ');
      line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    }
    const std::string_view point = line.substr(0, line.find(' '));
    // Decoding comes after the split, since a decoded blank inside a mount point would look like
    // the end of the field.
    if (!point.empty() && point.front() == '/') out.push_back(unescape_mount_field(point));
  }
  return out;
}

std::optional<std::string> mount_point_below(const std::vector<std::string>& mount_points, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (const std::string& point : mount_points) {
    // The longer size rules out `path` itself, which `holds` alone would accept.
    if (point.size() > path.size() && holds(path, point)) return point;
  }
  return std::nullopt;
}

std::optional<MountMatch> mount_of_path(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    if (!holds(m.mount_point, path)) continue;
    // On equal length the later entry wins, because a later mount on the same folder covers the
    // earlier one.
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  if (!best) return std::nullopt;
  // For the root the whole path stays, so that a non-empty `below` begins with a slash in either
  // case.
  std::string_view below = best->mount_point == "/" ? path : path.substr(best->mount_point.size());
  while (below.size() > 1 && below.back() == '/') below.remove_suffix(1);
  if (below == "/") below = {};
  return MountMatch{*best, std::string(below)};
}

std::optional<std::string> network_path_of_source(std::string_view source) {
  std::string out = "\\\\";
  if (source.size() > 2 && source[0] == '/' && source[1] == '/') {
    append_as_network(out, source.substr(2));
  } else {
    size_t colon = source.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = source.substr(0, colon);
    size_t at = host.rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
    // A slash before the colon means a local path that happens to contain a colon, not a host.
    if (host.empty() || host.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view rest = source.substr(colon + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    out.append(host);
    if (!rest.empty()) {
      out.push_back('\\');
      append_as_network(out, rest);
    }
  }
  while (out.size() > 2 && out.back() == '\\') out.pop_back();
  return out;
}

std::optional<std::string> network_target_of(std::string_view mapped_path,
                                             const std::vector<MountEntry>& mounts) {
  std::optional<MountMatch> match = mount_of_path(mounts, mapped_path);
  if (!match || !match->mount.remote) return std::nullopt;
  std::optional<std::string> net = network_path_of_source(match->mount.source);
  if (!net) return std::nullopt;
  // `below` brings its own leading separator, and the source's trailing ones are already trimmed:
  // "srv:/export" on "/mnt/a" turns "/mnt/a/sub/x" into "\\srv\export" plus "\sub\x".
  append_as_network(*net, match->below);
  if (net->size() <= 1 || net->compare(0, 2, "\\\\") != 0) return std::nullopt;
  return net;
}

}  // namespace vorlisk
