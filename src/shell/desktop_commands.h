// The desktop application as the shell's commands see it, and the commands that
// need it: hide_spotlight, restart_app, relaunch_elevated. The desktop role sets
// the context before its event loop runs; without one (the console roles, the
// test host) hide_spotlight answers null and the relaunch commands refuse.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "platform/desktop.h"
#include "shell/hand_over.h"

namespace vorlisk {

struct DesktopContext {
  DesktopFramework* framework = nullptr;
  Relauncher relauncher;
};

void set_desktop_context(std::shared_ptr<DesktopContext> ctx);
std::shared_ptr<DesktopContext> desktop_context();

Result<std::string> cmd_hide_spotlight();
Result<std::string> cmd_restart_app();
Result<std::string> cmd_relaunch_elevated();

}  // namespace vorlisk
