// The desktop role as this program runs it: the shell's desktop role with
// everything above the shell filled in (every area's commands, the journal
// monitor, the console usage).
#pragma once

#include <string>
#include <vector>

#include "common/console_io.h"
#include "platform/platform.h"
#include "shell/desktop_role.h"

namespace vorlisk {

// The program's parts for the desktop role; the observer stays empty.
DesktopRoleEnv program_desktop_env();

// The desktop role's body for run_entry: run_desktop_role with program_desktop_env().
int run_program_desktop(const std::vector<std::string>& args, ConsoleIo io, const std::shared_ptr<const Platform>& platform);

}  // namespace vorlisk
