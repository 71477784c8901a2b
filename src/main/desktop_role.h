// The desktop application's start-up, in its fixed order: the start-up log line,
// the wait for an exiting predecessor, the single instance (a second start hands
// over its arguments and ends), AppState and the runtime, the built-in
// configuration on its 8 MiB thread, the windows and the event loop. The set-up
// hook starts the cache restore and the shortcut thread, applies the first-run
// rule of launch at login, builds the tray and shows or hides the main window.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main/console_modes.h"
#include "platform/platform.h"

namespace vorlisk {

// The program's URI scheme: pages are "vorlisk://app/index.html".
inline constexpr const char* APP_SCHEME = "vorlisk";

// Sees every page call and its reply (for tests of the desktop application; the
// program installs none).
struct PageCallObserver {
  std::function<void(std::string_view window, std::string_view command)> on_call;
  std::function<void(std::string_view window, std::string_view command, bool ok)> on_reply;
};

// The desktop role's body (installed with set_desktop_role).
int run_desktop_role(const std::vector<std::string>& args, ConsoleIo io, const Platform& platform);
int run_desktop_role_observed(const std::vector<std::string>& args, ConsoleIo io, const Platform& platform,
                              PageCallObserver observer);

// What to say when there is no display, naming the command that gives one.
std::string no_display_text(const std::string& program);

}  // namespace vorlisk
