// Mount matching is on whole path components ("/mnt/a" holds "/mnt/a/x", never
// "/mnt/ab"); sources are turned into network paths by their form, not by the
// file system type, since the type only says that the mount is remote.
#include "platform/mounts.h"

namespace vorlisk {
namespace {

bool holds(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  if (path.size() < mount_point.size() || path.substr(0, mount_point.size()) != mount_point) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

void append_as_network(std::string& out, std::string_view posix_part) {
  for (char c : posix_part) out.push_back(c == '/' ? '\\' : c);
}

}  // namespace

std::optional<MountMatch> mount_of_path(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    if (!holds(m.mount_point, path)) continue;
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  if (!best) return std::nullopt;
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
  append_as_network(*net, match->below);
  if (net->size() <= 1 || net->compare(0, 2, "\\\\") != 0) return std::nullopt;
  return net;
}

}  // namespace vorlisk
