/*
 * Turns the text of a mountinfo table into rows and works out from them which mount holds a path,
 * where that path lies inside the mounted file system and which other mounts sit below it. Both
 * steps work only on what they are handed. Table order is kept from one to the other, because a
 * later row hides an earlier one at the same mount point.
 */
#include "platform/block_mounts.h"

#include <charconv>

#include "platform/mounts.h"
#include "platform/volumes_list.h"

namespace vorlisk {
namespace {

// The next field separated by blanks; empty at the end.
std::string_view next_field(std::string_view& line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// The whole text must be a number: an empty text, a sign, a trailing character or a value beyond
// 32 bits is refused.
bool parse_number(std::string_view text, uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Whether `path` is `folder` or lies below it (both absolute).
bool within(std::string_view path, std::string_view folder) {
  // The character after the prefix must be a separator, so /mnt/database is not within /mnt/data.
  if (folder == "/") return true;
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::vector<MountInfoRow> parse_mountinfo(std::string_view text) {
  std::vector<MountInfoRow> rows;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    next_field(line);
    next_field(line);
    const std::string_view numbers = next_field(line);
    const std::string_view root = next_field(line);
    const std::string_view mount_point = next_field(line);
    next_field(line);
    std::string_view field;
    // The optional fields vary in number and end at "-". On a line that runs out first, the field
    // ends up empty and the row is dropped below.
    do {
      field = next_field(line);
    } while (!field.empty() && field != "-");
    const std::string_view type = next_field(line);
    const std::string_view source = next_field(line);
    const size_t colon = numbers.find(':');
    MountInfoRow row;
    if (field != "-" || type.empty() || colon == std::string_view::npos || root.empty() || mount_point.empty() ||
        !parse_number(numbers.substr(0, colon), row.major) || !parse_number(numbers.substr(colon + 1), row.minor)) {
      continue;
    }
    row.root = unescape_mount_field(root);
    row.mount_point = unescape_mount_field(mount_point);
    row.fs_type = std::string(type);
    row.source = unescape_mount_field(source);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<MountedLocation> mounted_location(const std::vector<MountInfoRow>& rows, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const MountInfoRow* best = nullptr;
  for (const MountInfoRow& row : rows) {
    if (!within(path, row.mount_point)) continue;
    if (!best || row.mount_point.size() >= best->mount_point.size()) best = &row;
  }
  if (!best) return std::nullopt;
  MountedLocation location;
  location.mount = *best;
  // For /mnt/d/a on a mount at /mnt/d with root /sub, the rest is "/a" and the result "/sub/a";
  // with root "/" the slash is dropped first, giving "/a" and not "//a".
  std::string_view rest = path.substr(best->mount_point == "/" ? 0 : best->mount_point.size());
  std::string below = best->root;
  if (!rest.empty() && rest != "/") {
    if (below.back() == '/') below.pop_back();
    below.append(rest);
  }
  location.below = below.empty() ? "/" : below;
  for (const MountInfoRow& row : rows) {
    if (row.mount_point.size() <= path.size() || !within(row.mount_point, path)) continue;
    // Also cuts the separator: below /srv, /srv/a/mnt loses 5 characters and becomes "a/mnt",
    // while "/" is itself the separator, so only 1 goes.
    std::string relative = row.mount_point.substr(path == "/" ? 1 : path.size() + 1);
    if (!relative.empty()) location.mounts_below.push_back(std::move(relative));
  }
  return location;
}

}  // namespace vorlisk
