// The main window's small handlers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace vorlisk {

// Whether any argument equals "--hidden" exactly.
bool has_hidden_arg(const std::vector<std::string>& args);

// Shows, un-minimises and focuses "main" (each error ignored); nothing without it.
void bring_main_to_front(DesktopWindows& windows);

// At start: hides "main" with --hidden, else shows and focuses it.
void show_main_at_start(DesktopWindows& windows, const std::vector<std::string>& args);

// The close request of a window. "main" stays (true): while the tray icon can
// be seen (`tray_shown`) it is hidden, to be brought back from the tray;
// without one nothing could bring it back, so the close quits the program
// (`request_exit`, whose exit saves the caches). Every other window is left to
// close (false).
bool on_main_window_close(DesktopWindows& windows, std::string_view label, bool tray_shown,
                          const std::function<void()>& request_exit);

// The running instance's answer to a second start: logs "single-instance: a
// second launch deferred to us (its args: [...]); fronting window" and fronts
// "main". `args` has the program path first.
void on_second_instance(DesktopWindows& windows, const std::vector<std::string>& args,
                        const std::function<void(std::string_view)>& log);

}  // namespace vorlisk
