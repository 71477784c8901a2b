// The desktop application's start-up, in its fixed order: the start-up log line,
// the wait for an exiting predecessor, the single instance (a second start hands
// over its arguments and ends), AppState and the runtime, the built-in
// configuration on its 8 MiB thread, the windows and the event loop. The set-up
// hook starts the cache restore and the shortcut thread, mends an autostart
// entry that names another program, builds the tray and shows or hides the main window.
//
// What lies above the shell comes in through DesktopRoleEnv: the program's
// command table (every area's commands) and its live monitor body.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.h"
#include "app/runtime.h"
#include "common/console_io.h"
#include "platform/platform.h"

namespace vorlisk {

// The program's URI scheme: pages are "vorlisk://app/index.html".
inline constexpr const char* APP_SCHEME = "vorlisk";
// The exit code of a desktop application that cannot be started.
inline constexpr int EXIT_DESKTOP_FAILED = 101;

// Sees every page call and its reply (for tests of the desktop application; the
// program installs none).
struct PageCallObserver {
  std::function<void(std::string_view window, std::string_view command)> on_call;
  std::function<void(std::string_view window, std::string_view command, bool ok)> on_reply;
};

struct DesktopRoleEnv {
  const CommandTable* commands = nullptr;  // the pages' commands; required
  MonitorBody monitor_body;                // the live monitor of the application
  std::string usage;                       // printed after the no-display text
  PageCallObserver observer;
};

// The desktop role's body. Ends the process itself once its event loop is done;
// answers only when it cannot start (EXIT_DESKTOP_FAILED) or hands over to a
// running instance (0).
int run_desktop_role(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>& platform,
                     const DesktopRoleEnv& env);

}  // namespace vorlisk
