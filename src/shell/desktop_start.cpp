/*
 * Builds the start's three texts and returns them as strings; writing them to the log or the
 * console is left to the caller.
 */
#include "shell/desktop_start.h"

#include <fmt/format.h>

#include "app/app_log.h"
#include "common/version.h"

namespace vorlisk {

std::string startup_log_text(const std::vector<std::string>& args) {
  // An empty list has no program path to skip, so it stays empty instead of stepping past its end.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  return fmt::format("startup v{} args={}", VORLISK_VERSION, debug_list(rest));
}

std::string no_display_text(const std::string& program) {
  return fmt::format(
      "no display: the desktop application needs one. Start it under a virtual display with\n"
      "  xvfb-run -a dbus-run-session {}\n",
      program);
}

std::string desktop_unavailable_text(const std::string& reason) {
  return fmt::format("the desktop application cannot start: {}\n", reason);
}

}  // namespace vorlisk
