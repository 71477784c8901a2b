// Program entry: the first argument after the program path (the selector) picks
// the role; later arguments are the role's parameters. Selectors are compared
// whole, byte for byte and case-sensitive. A console or service role runs to its
// end and its exit code ends the process. The desktop application starts with
// no arguments or only its own ("--hidden", "--restart-wait <pid>"); any other
// argument (an unknown option, a role without its parameter) prints which one
// and the usage (help_text) to standard error and answers 2 (EXIT_USAGE).
//
// The roles are one table, so that a role plugs in without touching the entry.
// The desktop role's body is handed to run_entry by the executable (the shell's
// desktop role with the program's commands); before it runs, the entry makes the
// index read its exclude list from the settings (the console roles never touch
// the settings, so their indexes exclude nothing). Without one the entry prints
// how to use the console modes and that the desktop is not part of this build
// to standard error and answers 101 (EXIT_DESKTOP_FAILED), the code of a desktop
// application that cannot start.
//
// "--restart-wait <pid>" is handled before the role is chosen: with a valid
// process id it waits up to 30 s for that process to end (a line on standard
// error when it still runs), then the desktop role follows with the same
// arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/console_modes.h"
#include "platform/platform.h"
#include "shell/desktop_role.h"  // EXIT_DESKTOP_FAILED

namespace vorlisk {

inline constexpr std::chrono::milliseconds RESTART_WAIT{30000};
inline constexpr int EXIT_USAGE = 2;

// A role's body: the whole argument list (program path first), the console.
using RoleBody = int (*)(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>& platform);

struct RoleSpec {
  std::string_view selector;
  size_t min_params;  // arguments that must follow the selector for it to count
  RoleBody run;
};

// The console and service roles, in the order they are matched.
std::span<const RoleSpec> role_table();
// The role that the arguments choose; nullptr for the desktop application.
const RoleSpec* choose_role(const std::vector<std::string>& args);

// The first argument that is not one of the desktop application's own, when
// no console role is chosen; none when the desktop may start.
std::optional<std::string> unknown_desktop_argument(const std::vector<std::string>& args);

// A process id after --restart-wait: decimal digits with one optional leading
// "+", at most 4294967295; none for anything else.
std::optional<uint32_t> parse_restart_pid(std::string_view text);

// Runs the process on `platform` (the executable passes real_platform()): the
// restart wait, then the chosen role, `desktop` when no console role is chosen
// (nullptr: none in this build); answers the exit code.
int run_entry(const std::vector<std::string>& args, ConsoleIo io, std::shared_ptr<const Platform> platform,
              RoleBody desktop);

// How to use the console modes: the answer of a desktop start that cannot be
// made, after its reason.
std::string usage_text();
// What --help prints: every way to start the program.
std::string help_text();
// The reason in a build without the desktop role.
inline constexpr const char* DESKTOP_NOT_BUILT_TEXT = "the desktop application is not part of this build\n";

}  // namespace vorlisk
