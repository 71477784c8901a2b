// The `helper_install` command: the elevated install of the helper service (one
// pkexec prompt, then the probes of its socket), run on the runtime's blocking
// pool while the command's task waits for it.
#pragma once

#include "app/command_table.h"
#include "service/helper_install.h"

namespace vorlisk {

// null when the helper answers on its socket; otherwise the install's error
// text, or the runtime's description of a job that ended abnormally.
CommandReply run_helper_install(const AppHandle& app, const ElevatedInstallEnvironment& env = {});

// Registers helper_install.
void register_service_commands(CommandTable& table);

}  // namespace vorlisk
