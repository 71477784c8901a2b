// The running desktop application as the shell's commands see it. The desktop
// role sets it before its event loop runs and clears it afterwards; without one
// (the console roles, the test host) the desktop commands fall back (see
// commands/desktop_commands.h).
#pragma once

#include <memory>

#include "platform/desktop.h"
#include "shell/hand_over.h"

namespace vorlisk {

struct DesktopContext {
  DesktopFramework* framework = nullptr;  // used on the main thread only
  Relauncher relauncher;
};

void set_desktop_context(std::shared_ptr<DesktopContext> ctx);
std::shared_ptr<DesktopContext> desktop_context();

}  // namespace vorlisk
