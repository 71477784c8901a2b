// The two small routines of the scans that turn what the user typed or mapped
// into a root: the root text of a folder index, and the network path behind a
// mapped network drive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/platform.h"

namespace vorlisk {

// Trims Unicode white space at both ends, then every trailing "\" and "/":
// "C:\" gives "C:", " D:\Data\ " gives "D:\Data", "/" stays "/". "empty path"
// when nothing is left (a lone "\" included).
Result<std::string> normalize_scan_path(std::string_view path);

// The network path behind drive `letter` when the drive is mapped onto a network
// mount ("\\srv\share"), or nothing.
std::optional<std::string> network_drive_target(const Platform& platform, char letter);

}  // namespace vorlisk
