#include "scan/scan_root.h"

#include "common/path_style.h"
#include "platform/mounts.h"
#include "platform/platform.h"
#include "text/text.h"

namespace vorlisk {

Result<std::string> normalize_scan_path(std::string_view path) {
  std::string_view trimmed = trim_white_space(path);
  // Typed text has no style yet: both separators end it.
  std::string_view root = PathStyle::windows().trim_trailing_separators(trimmed);
  if (!root.empty()) return std::string(root);
  // Only separators: the POSIX root when the text starts as one.
  if (PathStyle::of_root(trimmed).is_posix()) return std::string(1, PathStyle::posix().separator());
  return make_error("empty path");
}

std::optional<std::string> network_drive_target(const Platform& platform, char letter) {
  std::optional<std::string> mapped = platform.drive_device_path(letter);
  if (!mapped) return std::nullopt;
  return network_target_of(*mapped, platform.read_mount_table());
}

}  // namespace vorlisk
