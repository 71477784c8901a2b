// The data folder from the XDG base-directory variables.
#include "platform/app_paths.h"

#include <cstdlib>

#include "common/path_style.h"

namespace vorlisk {
namespace {

std::optional<std::string> env_folder(const char* name) {
  const char* value = std::getenv(name);
  // The base-directory rules ignore a relative value.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> app_data_dir() {
  PathStyle style = PathStyle::posix();
  std::optional<std::string> base = env_folder("XDG_DATA_HOME");
  if (!base) {
    std::optional<std::string> home = env_folder("HOME");
    if (!home) return std::nullopt;
    base = style.joined(style.joined(*home, ".local"), "share");
  }
  return style.joined(style.joined(*base, "Belvane"), "Vorlisk");
}

}  // namespace vorlisk
