// The commands of the desktop application: hide_spotlight, restart_app,
// relaunch_elevated, quit_app, get_launch_at_login, set_launch_at_login {on}.
// Without a running desktop (console roles, the test host) hide_spotlight
// answers null and the two relaunch commands and quit_app refuse; the launch at
// login commands answer shell/login_choice.h's choice either way.
#pragma once

#include "app/command_table.h"

namespace vorlisk {

void register_desktop_commands(CommandTable& table);

}  // namespace vorlisk
