// The drive map of the tests: set like any user does, through VORLISK_DRIVES
// (nullopt removes it). Set it before starting threads that open volumes.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vorlisk::testing {

inline void set_drive_map(const std::optional<std::string>& text) {
  if (text) {
    ::setenv("VORLISK_DRIVES", text->c_str(), 1);
  } else {
    ::unsetenv("VORLISK_DRIVES");
  }
}

}  // namespace vorlisk::testing
