// The commands of the desktop application: hide_spotlight, restart_app,
// relaunch_elevated. Without a running desktop (console roles, the test host)
// hide_spotlight answers null and the two relaunch commands refuse.
#pragma once

#include "app/command_table.h"

namespace vorlisk {

void register_desktop_commands(CommandTable& table);

}  // namespace vorlisk
