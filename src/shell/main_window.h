// The main window's small handlers and the first-run rule of launch at login.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace vorlisk {

inline constexpr std::string_view FIRST_RUN_MARKER = ".autostart-init-v2";

// Whether any argument equals "--hidden" exactly.
bool has_hidden_arg(const std::vector<std::string>& args);

// Shows, un-minimises and focuses "main" (each error ignored); nothing without it.
void bring_main_to_front(DesktopWindows& windows);

// At start: hides "main" with --hidden, else shows and focuses it.
void show_main_at_start(DesktopWindows& windows, const std::vector<std::string>& args);

// The close request of a window: "main" is hidden instead and stays (true);
// every other window is left to close (false).
bool on_main_window_close(DesktopWindows& windows, std::string_view label);

// The running instance's answer to a second start: logs "single-instance: a
// second launch deferred to us (its args: [...]); fronting window" and fronts
// "main". `args` has the program path first.
void on_second_instance(DesktopWindows& windows, const std::vector<std::string>& args,
                        const std::function<void(std::string_view)>& log);

// The first run: when the data folder is known and the marker is missing,
// writes it ("1") and enables launch at login (also when the write failed).
void first_run_launch_at_login(const std::optional<std::string>& data_dir,
                               const std::function<void(bool)>& set_launch_at_login);

}  // namespace vorlisk
