#include "scan/scan_root.h"

#include "common/path_style.h"
#include "platform/mounts.h"
#include "platform/volume.h"
#include "text/text.h"

namespace vorlisk {

Result<std::string> normalize_scan_path(std::string_view path) {
  std::string_view trimmed = trim_white_space(path);
  std::string_view root = trimmed;
  const PathStyle any = PathStyle::windows();  // takes both separators
  while (!root.empty() && any.is_separator(root.back())) root.remove_suffix(1);
  if (!root.empty()) return std::string(root);
  if (!trimmed.empty() && trimmed.front() == '/') return std::string("/");
  return make_error("empty path");
}

std::optional<std::string> network_drive_target(char letter) {
  std::optional<std::string> mapped = drive_device_path(letter);
  if (!mapped) return std::nullopt;
  return network_target_of(*mapped, read_mount_table());
}

}  // namespace vorlisk
